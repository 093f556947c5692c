#include "velmoradb/exec/sort.h"

namespace velmora::exec {

struct SortOperator::State {};

SortOperator::SortOperator(OperatorPtr input, std::vector<SortKey> keys, std::optional<std::uint64_t> top_k)
    : input_(std::move(input)), keys_(std::move(keys)), top_k_(top_k) {}
SortOperator::~SortOperator() = default;

Result<OperatorPtr> SortOperator::make(OperatorPtr, std::vector<SortKey>, std::optional<std::uint64_t>) {
  return make_error(code::kQueryUnsupported, "Sort: not implemented yet");
}
Status SortOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "Sort: not implemented yet"); }
Result<BatchPtr> SortOperator::next_batch() { return make_error(code::kQueryUnsupported, "Sort: not implemented yet"); }
std::string SortOperator::explain() const { return "Sort"; }

}  // namespace velmora::exec
