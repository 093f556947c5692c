/*
 * Trims an input stream by row count. Open resets the counts of rows skipped and passed, so each
 * run starts over. next_batch pulls input batches, drops the first skip_ rows across batch
 * boundaries and passes at most limit_ rows, slicing a batch only when just part of it is kept.
 */
#include "velmoradb/exec/limit.h"

#include <algorithm>

namespace velmora::exec {

LimitOperator::LimitOperator(OperatorPtr input, std::uint64_t skip, std::optional<std::uint64_t> limit)
    : input_(std::move(input)), skip_(skip), limit_(limit) {}

Status LimitOperator::open(ExecContext& ctx) {
  opened_ = true;
  skipped_ = 0;
  passed_ = 0;
  return input_->open(ctx);
}

Result<BatchPtr> LimitOperator::next_batch() {
  if (!opened_) return make_error(code::kQueryRuntime, "Limit: next_batch before open");
  // The input is no longer pulled once passed_ reaches limit_. A limit of 0 never pulls it at all.
  while (!limit_.has_value() || passed_ < *limit_) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) return batch;
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    // With skip 4 over batches of 2, 3 and 2 rows: the first batch gives skip_here 2 and take 0,
    // so it is dropped. The second gives skip_here 2 and take 1, so Slice(2, 1) returns [4].
    const std::uint64_t skip_here = std::min(skip_ - skipped_, rows);
    skipped_ += skip_here;
    std::uint64_t take = rows - skip_here;
    if (limit_.has_value()) take = std::min(take, *limit_ - passed_);
    if (take == 0) continue;
    passed_ += take;
    // A batch kept whole is returned as it came, with no slice.
    if (skip_here == 0 && take == rows) return batch;
    return batch->Slice(static_cast<std::int64_t>(skip_here), static_cast<std::int64_t>(take));
  }
  return BatchPtr();
}

std::string LimitOperator::explain() const {
  std::string out = "Limit";
  if (skip_ > 0) out += " skip " + std::to_string(skip_);
  if (limit_.has_value()) out += " limit " + std::to_string(*limit_);
  return out;
}

}  // namespace velmora::exec
