#include "velmoradb/exec/sort.h"
#include "velmoradb/exec/memory_bound.h"
#include "velmoradb/exec/take_rows.h"

#include <arrow/compute/api.h>
#include <arrow/util/config.h>

#include <algorithm>
#include <cmath>

namespace velmora::exec {
namespace {

// Rows held past k before a top-k cut: a cut sorts k plus this many rows.
constexpr std::uint64_t kTopKSlack = 4096;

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
  bool held_in_order = false;  // held is one batch in the keys' order (the result of a cut)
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

#if ARROW_VERSION_MAJOR >= 25

// The stable order of `batch` by `keys`. Nulls rank above every value: last ascending, first
// descending (NaNs rank between the values and the nulls, as Arrow places them).
arrow::Result<std::shared_ptr<arrow::Array>> sort_indices(const BatchPtr& batch,
                                                          const std::vector<SortKey>& keys,
                                                          arrow::compute::ExecContext& arrow_ctx) {
  std::vector<arrow::compute::SortKey> sort_keys;
  for (const SortKey& key : keys) {
    sort_keys.emplace_back(key.column,
                           key.descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
                           key.descending ? arrow::compute::NullPlacement::AtStart : arrow::compute::NullPlacement::AtEnd);
  }
  return arrow::compute::SortIndices(arrow::Datum(batch), arrow::compute::SortOptions(sort_keys), &arrow_ctx);
}

#else

// The same order where Arrow places the nulls of all keys alike (before 25): every key is
// preceded by whether it is null and, for floating columns, whether it is NaN, each sorted in
// the key's direction, which puts nulls and NaNs where the per-key placement above does.
arrow::Result<std::shared_ptr<arrow::Array>> sort_indices(const BatchPtr& batch,
                                                          const std::vector<SortKey>& keys,
                                                          arrow::compute::ExecContext& arrow_ctx) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::vector<arrow::compute::SortKey> sort_keys;
  auto add = [&](std::shared_ptr<arrow::Array> column, arrow::compute::SortOrder order) {
    const std::string name = std::to_string(columns.size());
    fields.push_back(arrow::field(name, column->type()));
    columns.push_back(std::move(column));
    sort_keys.emplace_back(name, order);
  };
  for (const SortKey& key : keys) {
    std::shared_ptr<arrow::Array> column = batch->GetColumnByName(key.column);
    if (column == nullptr) return arrow::Status::KeyError("no column named ", key.column);
    const auto order = key.descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending;
    ARROW_ASSIGN_OR_RAISE(arrow::Datum is_null, arrow::compute::IsNull(column, arrow::compute::NullOptions(), &arrow_ctx));
    add(is_null.make_array(), order);
    if (arrow::is_floating(column->type_id())) {
      ARROW_ASSIGN_OR_RAISE(arrow::Datum is_nan, arrow::compute::IsNan(column, &arrow_ctx));
      add(is_nan.make_array(), order);
    }
    add(std::move(column), order);
  }
  const std::shared_ptr<arrow::RecordBatch> sortable =
      arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(columns));
  return arrow::compute::SortIndices(arrow::Datum(sortable), arrow::compute::SortOptions(sort_keys), &arrow_ctx);
}

#endif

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
  auto indices = sort_indices(all, keys, arrow_ctx);
  if (!indices.ok()) return arrow_failure("Sort", indices.status());
  std::shared_ptr<arrow::Array> order = *indices;
  if (keep.has_value() && *keep < static_cast<std::uint64_t>(order->length())) {
    order = order->Slice(0, static_cast<std::int64_t>(*keep));
  }
  return take_rows("Sort", all, *order, arrow_ctx);
}

// The rows of `batch` that could still enter the top k: those ranking strictly before row
// `last` of `best` (the k-th row kept so far) in the keys' order. A row equal to it on every
// key comes later in the input, so it loses the tie. Floating NaNs are always kept (Arrow
// ranks them apart from the comparisons), so this only ever keeps too many, never too few.
// Null when the threshold itself holds a NaN.
Result<std::shared_ptr<arrow::Array>> top_k_candidates(const arrow::RecordBatch& batch, const arrow::RecordBatch& best,
                                                       std::int64_t last, const std::vector<SortKey>& keys,
                                                       arrow::compute::ExecContext& arrow_ctx) {
  auto call = [&arrow_ctx](const char* name, std::vector<arrow::Datum> args) -> Result<arrow::Datum> {
    auto out = arrow::compute::CallFunction(name, args, nullptr, &arrow_ctx);
    if (!out.ok()) return arrow_failure("Sort", out.status());
    return *out;
  };
  const arrow::Datum kFalse(std::make_shared<arrow::BooleanScalar>(false));
  arrow::Datum accepted;
  for (std::size_t i = keys.size(); i-- > 0;) {
    const arrow::Datum values(batch.GetColumnByName(keys[i].column));
    auto threshold_result = best.GetColumnByName(keys[i].column)->GetScalar(last);
    if (!threshold_result.ok()) return arrow_failure("Sort", threshold_result.status());
    const std::shared_ptr<arrow::Scalar> threshold = *threshold_result;
    const bool floating = arrow::is_floating(values.type()->id());
    if (floating && threshold->is_valid) {
      const double value = threshold->type->id() == arrow::Type::FLOAT
                               ? static_cast<const arrow::FloatScalar&>(*threshold).value
                               : static_cast<const arrow::DoubleScalar&>(*threshold).value;
      if (std::isnan(value)) return std::shared_ptr<arrow::Array>();
    }
    arrow::Datum better;
    arrow::Datum equal;
    if (!threshold->is_valid) {
      // Nulls rank last ascending (every value is before one) and first descending (none is).
      if (keys[i].descending) {
        better = kFalse;
      } else {
        VLM_ASSIGN(better, call("is_valid", {values}));
      }
      VLM_ASSIGN(equal, call("is_null", {values}));
    } else {
      VLM_ASSIGN(arrow::Datum before, call(keys[i].descending ? "greater" : "less", {values, threshold}));
      VLM_ASSIGN(better, call("coalesce", {before, kFalse}));
      if (keys[i].descending) {
        VLM_ASSIGN(arrow::Datum nulls, call("is_null", {values}));
        VLM_ASSIGN(better, call("or", {better, nulls}));
      }
      VLM_ASSIGN(arrow::Datum same, call("equal", {values, threshold}));
      VLM_ASSIGN(equal, call("coalesce", {same, kFalse}));
    }
    if (floating) {
      VLM_ASSIGN(arrow::Datum nan, call("is_nan", {values}));
      VLM_ASSIGN(nan, call("coalesce", {nan, kFalse}));
      VLM_ASSIGN(better, call("or", {better, nan}));
      VLM_ASSIGN(equal, call("or", {equal, nan}));
    }
    if (accepted.kind() == arrow::Datum::NONE) {
      accepted = better;
    } else {
      VLM_ASSIGN(arrow::Datum tie_broken, call("and", {equal, accepted}));
      VLM_ASSIGN(accepted, call("or", {better, tie_broken}));
    }
  }
  if (accepted.is_array()) return accepted.make_array();
  auto broadcast = arrow::MakeArrayFromScalar(*accepted.scalar(), batch.num_rows(), arrow_ctx.memory_pool());
  if (!broadcast.ok()) return arrow_failure("Sort", broadcast.status());
  return *broadcast;
}

}  // namespace

Status SortOperator::open(ExecContext& ctx) {
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.ctx = &ctx;
  VLM_TRY(input_->open(ctx));
  if (top_k_.has_value() && *top_k_ == 0) return Status::ok();
  // With top_k the rows held are cut back to the best k whenever they pass twice that (and a
  // few thousand), so the stable order of the earlier rows carries into each cut. Once k rows
  // are held, a batch is first reduced to the rows that rank before the k-th.
  const std::uint64_t compact_at = top_k_.has_value() ? std::max<std::uint64_t>(*top_k_ * 2, kTopKSlack) : 0;
  arrow::compute::ExecContext arrow_ctx(ctx.pool);
  while (true) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) break;
    if (batch->num_rows() == 0) continue;
    if (top_k_.has_value() && !keys_.empty() && state.held.size() == 1 &&
        static_cast<std::uint64_t>(state.held_rows) == *top_k_) {
      // The k-th row is the cut-off only once the k rows held are in order: the first batch
      // to arrive may hold exactly k rows in any order.
      if (!state.held_in_order) {
        VLM_ASSIGN(state.held[0], sort_batches(state.held, keys_, top_k_, ctx));
        state.held_in_order = true;
      }
      VLM_ASSIGN(auto candidates,
                 top_k_candidates(*batch, *state.held[0], state.held_rows - 1, keys_, arrow_ctx));
      if (candidates != nullptr) {
        VLM_ASSIGN(batch, filter_rows("Sort", batch, static_cast<const arrow::BooleanArray&>(*candidates), arrow_ctx));
        if (batch->num_rows() == 0) continue;
      }
    }
    state.held.push_back(std::move(batch));
    state.held_rows += state.held.back()->num_rows();
    state.held_in_order = false;
    if (static_cast<std::uint64_t>(state.held_rows) > ctx.limits.max_held_rows) {
      return make_error(code::kQueryLimit, "Sort: holds more than " + std::to_string(ctx.limits.max_held_rows) +
                                               " rows (max_held_rows)");
    }
    VLM_TRY(check_memory("Sort", ctx));
    VLM_TRY(check_interrupt(ctx));
    if (top_k_.has_value() && static_cast<std::uint64_t>(state.held_rows) > compact_at) {
      VLM_ASSIGN(BatchPtr best, sort_batches(state.held, keys_, top_k_, ctx));
      state.held = {best};
      state.held_rows = best->num_rows();
      state.held_in_order = true;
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
