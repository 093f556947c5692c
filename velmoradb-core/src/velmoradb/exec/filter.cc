/*
 * Keeps the input rows whose predicate is true. make() accepts only a boolean or null-typed
 * predicate over the input schema. next_batch() pulls input batches until one keeps a row or the
 * input ends, so batches whose rows are all dropped are skipped rather than returned empty. When
 * every row is kept, or the predicate is a constant true, the input batch is returned as it is;
 * otherwise filter_rows builds a new batch from the mask.
 */
#include "velmoradb/exec/filter.h"
#include "velmoradb/exec/take_rows.h"

#include <arrow/compute/api.h>

namespace velmora::exec {

FilterOperator::FilterOperator(OperatorPtr input, ExprPtr predicate)
    : input_(std::move(input)), predicate_(std::move(predicate)) {}

Result<OperatorPtr> FilterOperator::make(OperatorPtr input, ExprPtr predicate) {
  // Typing errors in the predicate itself are returned unchanged.
  VLM_ASSIGN(auto type, expr_type(*predicate, *input->output_schema()));
  // A NULL predicate (Arrow's null type) keeps no row, as false would.
  if (type->id() != arrow::Type::BOOL && type->id() != arrow::Type::NA) {
    return make_error(code::kQueryType, "a filter needs a boolean condition, not " + type->ToString() + ": " +
                                            expr_to_string(*predicate));
  }
  return OperatorPtr(new FilterOperator(std::move(input), std::move(predicate)));
}

Status FilterOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  return input_->open(ctx);
}

Result<BatchPtr> FilterOperator::next_batch() {
  // ctx_ is only set by open().
  if (ctx_ == nullptr) return make_error(code::kQueryRuntime, "Filter: next_batch before open");
  // Used only by filter_rows for the partial-mask case.
  arrow::compute::ExecContext arrow_ctx(ctx_->pool);
  while (true) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) return batch;
    VLM_ASSIGN(arrow::Datum mask, evaluate(*predicate_, *batch, *ctx_));
    // A constant predicate decides the whole batch: a valid true keeps it whole, and false or a
    // null scalar drops it.
    if (mask.is_scalar()) {
      const auto& scalar = *mask.scalar();
      const bool keep = scalar.is_valid && scalar.type->id() == arrow::Type::BOOL &&
                        static_cast<const arrow::BooleanScalar&>(scalar).value;
      if (keep) return batch;
      continue;
    }
    // A mask of null type is null on every row, so no row survives.
    if (mask.type()->id() == arrow::Type::NA) continue;
    const std::shared_ptr<arrow::Array> mask_array = mask.make_array();
    // true_count counts only valid trues, so null rows are counted as dropped. For ages [40, 20,
    // null, 31] > 30 the mask is [true, false, null, true], which gives 2 of 4 rows.
    const std::int64_t kept = static_cast<const arrow::BooleanArray&>(*mask_array).true_count();
    if (kept == 0) continue;
    if (kept == batch->num_rows()) return batch;
    // Null in the mask drops the row (Arrow's default null selection).
    return filter_rows("Filter", batch, static_cast<const arrow::BooleanArray&>(*mask_array), arrow_ctx);
  }
}

std::string FilterOperator::explain() const { return "Filter " + expr_to_string(*predicate_); }

}  // namespace velmora::exec
