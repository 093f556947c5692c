#include "velmoradb/exec/limit.h"

namespace velmora::exec {

LimitOperator::LimitOperator(OperatorPtr input, std::uint64_t skip, std::optional<std::uint64_t> limit)
    : input_(std::move(input)), skip_(skip), limit_(limit) {}

Status LimitOperator::open(ExecContext&) { return make_error(code::kQueryUnsupported, "Limit: not implemented yet"); }
Result<BatchPtr> LimitOperator::next_batch() { return make_error(code::kQueryUnsupported, "Limit: not implemented yet"); }
std::string LimitOperator::explain() const { return "Limit"; }

}  // namespace velmora::exec
