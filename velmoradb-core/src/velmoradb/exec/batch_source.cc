/*
 * Replays a fixed list of batches through the Operator interface. open checks every batch's schema
 * against the declared one, ignoring metadata, and rewinds the cursor, so each open starts again
 * from the first batch. next_batch then returns one shared batch per call and a null pointer once
 * all have been handed out.
 */
#include "velmoradb/exec/batch_source.h"

namespace velmora::exec {

BatchSourceOperator::BatchSourceOperator(SchemaPtr schema, std::vector<BatchPtr> batches)
    : schema_(std::move(schema)), batches_(std::move(batches)) {}

Status BatchSourceOperator::open(ExecContext&) {
  for (const BatchPtr& batch : batches_) {
    // Schema metadata may differ, but field names and types must match.
    if (!batch->schema()->Equals(*schema_, /*check_metadata=*/false)) {
      return make_error(code::kQueryRuntime, "BatchSource: a batch's schema " + batch->schema()->ToString() +
                                                 " differs from the source's " + schema_->ToString());
    }
  }
  opened_ = true;
  position_ = 0;
  return Status::ok();
}

Result<BatchPtr> BatchSourceOperator::next_batch() {
  if (!opened_) return make_error(code::kQueryRuntime, "BatchSource: next_batch before open");
  // Further calls keep returning null, since running out of batches is not an error.
  if (position_ >= batches_.size()) return BatchPtr();
  return batches_[position_++];
}

std::string BatchSourceOperator::explain() const {
  std::int64_t rows = 0;
  for (const BatchPtr& batch : batches_) rows += batch->num_rows();
  return "BatchSource (" + std::to_string(batches_.size()) + " batches, " + std::to_string(rows) + " rows)";
}

}  // namespace velmora::exec
