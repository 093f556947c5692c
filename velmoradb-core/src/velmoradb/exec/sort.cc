#include "velmoradb/exec/sort.h"

#include <arrow/compute/api.h>

#include <algorithm>

namespace velmora::exec {
namespace {

bool orderable(const arrow::DataType& type) {
  const arrow::Type::type id = type.id();
  return id == arrow::Type::NA || id == arrow::Type::BOOL || arrow::is_integer(id) || arrow::is_floating(id) ||
         arrow::is_base_binary_like(id) || arrow::is_temporal(id);
}

}  // namespace

struct SortOperator::State {
  ExecContext* ctx = nullptr;
  std::vector<BatchPtr> held;
  std::int64_t held_rows = 0;
  BatchPtr sorted;
  std::int64_t position = 0;
};

SortOperator::SortOperator(OperatorPtr input, std::vector<SortKey> keys, std::optional<std::uint64_t> top_k)
    : input_(std::move(input)), keys_(std::move(keys)), top_k_(top_k) {}

SortOperator::~SortOperator() = default;

Result<OperatorPtr> SortOperator::make(OperatorPtr input, std::vector<SortKey> keys, std::optional<std::uint64_t> top_k) {
  const arrow::Schema& schema = *input->output_schema();
  for (const SortKey& key : keys) {
    const int index = schema.GetFieldIndex(key.column);
    if (index < 0) return make_error(code::kQueryType, "Sort: no column " + quote_name(key.column));
    if (!orderable(*schema.field(index)->type())) {
      return make_error(code::kQueryType, "Sort: values of type " + schema.field(index)->type()->ToString() +
                                              " (column " + quote_name(key.column) + ") have no order");
    }
  }
  return OperatorPtr(new SortOperator(std::move(input), std::move(keys), top_k));
}

namespace {

// `batches` as one batch in the keys' order (stable), cut to its first `keep` rows if given.
Result<BatchPtr> sort_batches(const std::vector<BatchPtr>& batches,
                              const std::vector<SortKey>& keys, std::optional<std::uint64_t> keep,
                              ExecContext& ctx) {
  arrow::compute::ExecContext arrow_ctx(ctx.pool);
  BatchPtr all;
  if (batches.size() == 1) {
    all = batches[0];
  } else {
    auto concatenated = arrow::ConcatenateRecordBatches(batches, ctx.pool);
    if (!concatenated.ok()) return arrow_failure("Sort", concatenated.status());
    all = *concatenated;
  }
  if (keys.empty()) {
    if (keep.has_value() && *keep < static_cast<std::uint64_t>(all->num_rows())) {
      return all->Slice(0, static_cast<std::int64_t>(*keep));
    }
    return all;
  }
  std::vector<arrow::compute::SortKey> sort_keys;
  for (const SortKey& key : keys) {
    // Nulls rank above every value: last ascending, first descending.
    sort_keys.emplace_back(key.column,
                           key.descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
                           key.descending ? arrow::compute::NullPlacement::AtStart : arrow::compute::NullPlacement::AtEnd);
  }
  auto indices = arrow::compute::SortIndices(all, arrow::compute::SortOptions(sort_keys), &arrow_ctx);
  if (!indices.ok()) return arrow_failure("Sort", indices.status());
  std::shared_ptr<arrow::Array> order = *indices;
  if (keep.has_value() && *keep < static_cast<std::uint64_t>(order->length())) {
    order = order->Slice(0, static_cast<std::int64_t>(*keep));
  }
  auto taken = arrow::compute::Take(all, order, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
  if (!taken.ok()) return arrow_failure("Sort", taken.status());
  return taken->record_batch();
}

}  // namespace

Status SortOperator::open(ExecContext& ctx) {
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.ctx = &ctx;
  VLM_TRY(input_->open(ctx));
  if (top_k_.has_value() && *top_k_ == 0) return Status::ok();
  // With top_k the rows held are cut back to the best k whenever they pass twice that (and a
  // batch), so the stable order of the earlier rows carries into each cut.
  const std::uint64_t compact_at =
      top_k_.has_value() ? std::max<std::uint64_t>(*top_k_ * 2, static_cast<std::uint64_t>(kBatchRows)) : 0;
  while (true) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) break;
    if (batch->num_rows() == 0) continue;
    state.held.push_back(std::move(batch));
    state.held_rows += state.held.back()->num_rows();
    if (static_cast<std::uint64_t>(state.held_rows) > ctx.limits.max_held_rows) {
      return make_error(code::kQueryLimit, "Sort: holds more than " + std::to_string(ctx.limits.max_held_rows) +
                                               " rows (max_held_rows)");
    }
    if (top_k_.has_value() && static_cast<std::uint64_t>(state.held_rows) > compact_at) {
      VLM_ASSIGN(BatchPtr best, sort_batches(state.held, keys_, top_k_, ctx));
      state.held = {best};
      state.held_rows = best->num_rows();
    }
  }
  if (state.held.empty()) return Status::ok();
  VLM_ASSIGN(state.sorted, sort_batches(state.held, keys_, top_k_, ctx));
  state.held.clear();
  return Status::ok();
}

Result<BatchPtr> SortOperator::next_batch() {
  if (state_ == nullptr) return make_error(code::kQueryRuntime, "Sort: next_batch before open");
  State& state = *state_;
  if (state.sorted == nullptr || state.position >= state.sorted->num_rows()) return BatchPtr();
  const std::int64_t rows = std::min(kBatchRows, state.sorted->num_rows() - state.position);
  BatchPtr out = state.position == 0 && rows == state.sorted->num_rows() ? state.sorted
                                                                         : state.sorted->Slice(state.position, rows);
  state.position += rows;
  return out;
}

std::string SortOperator::explain() const {
  std::string out = top_k_.has_value() ? "TopK " + std::to_string(*top_k_) + " by " : "Sort by ";
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys_[i].column + (keys_[i].descending ? " DESC" : "");
  }
  return out;
}

}  // namespace velmora::exec
