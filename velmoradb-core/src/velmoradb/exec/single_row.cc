/*
 * Yields one batch of one row and no columns per open, then end of stream. open clears done_, so
 * every reopen yields the row again, and next_batch before any open is an error.
 */
#include "velmoradb/exec/single_row.h"

namespace velmora::exec {

SingleRowOperator::SingleRowOperator() : schema_(arrow::schema({})) {}

Status SingleRowOperator::open(ExecContext&) {
  opened_ = true;
  done_ = false;
  return Status::ok();
}

Result<BatchPtr> SingleRowOperator::next_batch() {
  if (!opened_) return make_error(code::kQueryRuntime, "SingleRow: next_batch before open");
  if (done_) return BatchPtr();
  done_ = true;
  return arrow::RecordBatch::Make(schema_, 1, std::vector<std::shared_ptr<arrow::Array>>{});
}

std::string SingleRowOperator::explain() const { return "SingleRow"; }

}  // namespace velmora::exec
