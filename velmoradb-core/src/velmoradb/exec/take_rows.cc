/*
 * Selects rows of a record batch by index or by mask and turns Arrow failures into errors naming
 * the calling operator. A batch with no columns is handled by setting only the row count.
 */
#include "velmoradb/exec/take_rows.h"

namespace velmora::exec {

Result<BatchPtr> take_rows(const char* operator_name, const BatchPtr& batch, const arrow::Array& indices,
                           arrow::compute::ExecContext& arrow_ctx) {
  // A batch without columns carries only a row count, so the result has one row per index.
  if (batch->num_columns() == 0) {
    return arrow::RecordBatch::Make(batch->schema(), indices.length(), arrow::ArrayVector{});
  }
  // No bounds check is done, so callers must pass indices within the batch's rows.
  auto taken = arrow::compute::Take(batch, indices.data(), arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
  if (!taken.ok()) return arrow_failure(operator_name, taken.status());
  return taken->record_batch();
}

Result<BatchPtr> filter_rows(const char* operator_name, const BatchPtr& batch, const arrow::BooleanArray& mask,
                             arrow::compute::ExecContext& arrow_ctx) {
  if (batch->num_columns() == 0) {
    // true_count counts only set, non-null mask entries, which matches Filter's default of
    // dropping rows whose mask is null.
    return arrow::RecordBatch::Make(batch->schema(), mask.true_count(), arrow::ArrayVector{});
  }
  auto kept = arrow::compute::Filter(batch, mask.data(), arrow::compute::FilterOptions::Defaults(), &arrow_ctx);
  if (!kept.ok()) return arrow_failure(operator_name, kept.status());
  return kept->record_batch();
}

}  // namespace velmora::exec
