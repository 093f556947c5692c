#include "velmoradb/exec/filter.h"

namespace velmora::exec {

FilterOperator::FilterOperator(OperatorPtr input, ExprPtr predicate)
    : input_(std::move(input)), predicate_(std::move(predicate)) {}

Result<OperatorPtr> FilterOperator::make(OperatorPtr, ExprPtr) {
  return make_error(code::kQueryUnsupported, "Filter: not implemented yet");
}
Status FilterOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "Filter: not implemented yet"); }
Result<BatchPtr> FilterOperator::next_batch() { return make_error(code::kQueryUnsupported, "Filter: not implemented yet"); }
std::string FilterOperator::explain() const { return "Filter"; }

}  // namespace velmora::exec
