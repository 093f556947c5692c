#include "velmoradb/exec/row_budget.h"

#include "velmoradb/exec/memory_bound.h"

namespace velmora::exec {

Status RowBudgetOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  return input_->open(ctx);
}

Result<BatchPtr> RowBudgetOperator::next_batch() {
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  ctx_->intermediate_rows += static_cast<std::uint64_t>(batch->num_rows());
  const bool over_rows = ctx_->intermediate_rows > ctx_->limits.max_intermediate_rows;
  // Rows that grow wide (walks' lists) pass the memory bound long before the row bound: the
  // bytes they hold downstream, in the result or any operator, are counted here as they come.
  if (!over_rows && !memory_exceeded(*ctx_)) {
    VLM_TRY(check_interrupt(*ctx_));
    return batch;
  }
  std::string name = input_->explain();
  name = name.substr(0, name.find(' '));
  if (!over_rows) return check_memory(name.c_str(), *ctx_);
  return make_error(code::kQueryLimit, name + ": the query produced more than " +
                                           std::to_string(ctx_->limits.max_intermediate_rows) +
                                           " intermediate rows (max_intermediate_rows)");
}

}  // namespace velmora::exec
