#include "velmoradb/exec/distinct.h"

namespace velmora::exec {

struct DistinctOperator::State {};

DistinctOperator::DistinctOperator(OperatorPtr input) : input_(std::move(input)) {}
DistinctOperator::~DistinctOperator() = default;

Result<OperatorPtr> DistinctOperator::make(OperatorPtr) {
  return make_error(code::kQueryUnsupported, "Distinct: not implemented yet");
}
Status DistinctOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "Distinct: not implemented yet"); }
Result<BatchPtr> DistinctOperator::next_batch() { return make_error(code::kQueryUnsupported, "Distinct: not implemented yet"); }
std::string DistinctOperator::explain() const { return "Distinct"; }

}  // namespace velmora::exec
