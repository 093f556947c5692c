/*
 * Removes duplicate rows from its input as a stream and keeps each row's first appearance. A
 * RowGrouping over all columns gives each row a group id. Ids at or above the group count from
 * before the batch belong to groups new in this batch, and only the first row of each new group is
 * emitted through take_rows. The State built at open holds the grouping, so next_batch before open
 * is refused, and held memory grows with the number of distinct rows seen.
 */
#include "velmoradb/exec/distinct.h"
#include "velmoradb/exec/memory_bound.h"
#include "velmoradb/exec/take_rows.h"

#include <arrow/compute/api.h>

#include "velmoradb/exec/grouping.h"

namespace velmora::exec {

struct DistinctOperator::State {
  ExecContext* ctx = nullptr;
  std::unique_ptr<RowGrouping> grouping;
};

DistinctOperator::DistinctOperator(OperatorPtr input) : input_(std::move(input)) {}
DistinctOperator::~DistinctOperator() = default;

Result<OperatorPtr> DistinctOperator::make(OperatorPtr input) {
  // Refuse column types Arrow cannot group now, not at the first batch.
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (const auto& field : input->output_schema()->fields()) types.push_back(field->type());
  // This grouping is discarded and only its status matters, so an ungroupable column type fails
  // when the operator is made.
  VLM_TRY(RowGrouping::make("Distinct", types, arrow::default_memory_pool()).status());
  return OperatorPtr(new DistinctOperator(std::move(input)));
}

Status DistinctOperator::open(ExecContext& ctx) {
  state_ = std::make_unique<State>();
  state_->ctx = &ctx;
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (const auto& field : input_->output_schema()->fields()) types.push_back(field->type());
  // The grouping is built anew at each open with the context's pool, so a reopen forgets rows seen
  // before.
  VLM_ASSIGN(state_->grouping, RowGrouping::make("Distinct", types, ctx.pool));
  return input_->open(ctx);
}

Result<BatchPtr> DistinctOperator::next_batch() {
  if (state_ == nullptr) return make_error(code::kQueryRuntime, "Distinct: next_batch before open");
  State& state = *state_;
  arrow::compute::ExecContext arrow_ctx(state.ctx->pool);
  while (true) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) return batch;
    const std::int64_t rows = batch->num_rows();
    if (rows == 0) continue;
    std::uint32_t next_new = state.grouping->num_groups();
    VLM_ASSIGN(const std::uint32_t* ids, state.grouping->consume(batch->columns(), rows));
    // The limit is checked after consuming, so one batch may carry the count past max_held_rows
    // before the error is returned.
    if (state.grouping->num_groups() > state.ctx->limits.max_held_rows) {
      return make_error(code::kQueryLimit, "Distinct: holds more than " + std::to_string(state.ctx->limits.max_held_rows) +
                                               " distinct rows (max_held_rows)");
    }
    VLM_TRY(check_memory("Distinct", *state.ctx));
    VLM_TRY(check_interrupt(*state.ctx));
    // A row is kept when it is where its group first appears: in input order.
    const std::vector<std::int64_t> first =
        RowGrouping::first_rows(ids, rows, next_new, state.grouping->num_groups() - next_new);
    arrow::Int64Builder kept(state.ctx->pool);
    if (auto status = kept.Reserve(rows); !status.ok()) return arrow_failure("Distinct", status);
    for (std::int64_t row = 0; row < rows; ++row) {
      // For example, with groups 0 and 1 already seen, next_new is 2. Batch ids [1, 2, 2, 3] give
      // first = [1, 3], so rows 1 and 3 are kept.
      if (ids[row] >= next_new && first[ids[row] - next_new] == row) kept.UnsafeAppend(row);
    }
    // When every row starts a new group, the batch is passed through without a copy.
    if (kept.length() == rows) return batch;
    // When every row was seen before, the loop reads the next input batch instead of returning an
    // empty one.
    if (kept.length() == 0) continue;
    std::shared_ptr<arrow::Array> indices;
    if (auto status = kept.Finish(&indices); !status.ok()) return arrow_failure("Distinct", status);
    return take_rows("Distinct", batch, *indices, arrow_ctx);
  }
}

std::string DistinctOperator::explain() const { return "Distinct"; }

}  // namespace velmora::exec
