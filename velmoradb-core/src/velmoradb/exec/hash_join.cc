/*
 * Joins a streamed probe input against a build input that open reads first. The build rows' UInt64
 * key tuples are grouped through an open-addressing table, and the payload columns are reordered
 * so that each group's rows sit together. make resolves the key names and fixes the output schema
 * before anything runs. open must come before next_batch: it opens and reads the build child first
 * and opens the probe child last. next_batch then looks up each probe row and gathers probe and
 * build columns by Int64 index arrays with Arrow Take, and all per-run data lives in State, which
 * each open rebuilds.
 */
#include "velmoradb/exec/hash_join.h"
#include "velmoradb/exec/memory_bound.h"
#include "velmoradb/exec/take_rows.h"

#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>

namespace velmora::exec {
namespace {

// Marks an empty slot, a build row with no group (null key) and a failed lookup; it can never be a
// real group or row index, since both count from 0.
constexpr std::int64_t kNoRow = -1;

// Murmur3's 64-bit finaliser: ids are often dense, so their low bits alone would cluster.
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The kind's word for explain(); the fallback only answers a value outside the four enumerators.
const char* kind_name(JoinKind kind) {
  switch (kind) {
    case JoinKind::kInner: return "inner";
    case JoinKind::kLeft: return "left";
    case JoinKind::kSemi: return "semi";
    case JoinKind::kAnti: return "anti";
  }
  return "?";
}

}  // namespace

// The build side after open: its rows grouped by key tuple, each group's rows contiguous and in
// build order (`group_begin[g]` .. `group_begin[g + 1]`), the payload columns already in that
// order, so a probe row's matches are one sequential run. The hash table maps a key tuple to
// its group; it grows with the number of distinct keys, not rows, to stay small in cache.
struct HashJoinOperator::State {
  // first_key holds a copy of the group's first key column, so most non-matching slots are
  // rejected without reading build_keys.
  struct Slot {
    std::uint64_t first_key = 0;
    std::int64_t group = kNoRow;  // kNoRow: the slot is empty
  };

  ExecContext* ctx = nullptr;
  // Counts every build row read, null-key rows included, so with keys it is the length of each
  // build_keys column, and without keys it is the size of the cross product's build side.
  std::int64_t build_rows = 0;
  std::vector<std::vector<std::uint64_t>> build_keys;  // [key][build row]
  std::vector<std::int64_t> group_row;                 // a build row of each group, for its keys
  std::vector<std::int64_t> group_begin;               // groups + 1 entries
  arrow::ArrayVector payload;                          // the build's output columns, in group order
  std::vector<Slot> slots;
  // Always slots.size() - 1; the table size stays a power of two (1024, then doubling), so masking
  // a hash gives a slot index.
  std::uint64_t slot_mask = 0;

  // check() runs once per build batch or next_batch round, advance() once per build row while
  // grouping; both report a stop through status().
  WorkPoll poll;

  // The probe batch being consumed; probe_position is its next unread row, so one batch can feed
  // several next_batch calls.
  BatchPtr probe_batch;
  std::int64_t probe_position = 0;
  // The matches of the probe row at probe_position already given out: a row of many matches (a
  // cross product with a large build side) spans batches.
  std::int64_t match_position = 0;
  // Raw key pointers and their arrays for the current probe batch, one per probe key in key order;
  // they point into probe_batch and are only valid while it holds that batch.
  std::vector<const std::uint64_t*> probe_values;
  std::vector<const arrow::Array*> probe_arrays;

  // Folds each key column of a build row into the hash in key order; lookup repeats the same seed
  // and steps over the probe values, so equal key tuples start at the same slot.
  std::uint64_t hash_build(std::int64_t row) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const auto& keys : build_keys) h = mix(h ^ keys[static_cast<std::size_t>(row)]);
    return h;
  }

  // True when two build rows agree on every key column.
  bool build_equal(std::int64_t a, std::int64_t b) const {
    for (const auto& keys : build_keys) {
      if (keys[static_cast<std::size_t>(a)] != keys[static_cast<std::size_t>(b)]) return false;
    }
    return true;
  }

  // Puts a group in the first empty slot from its hash by linear probing and never looks for an
  // equal key; callers only place a group that is not in the table yet, or refill a table that was
  // just emptied.
  void place(std::int64_t group) {
    const std::int64_t row = group_row[static_cast<std::size_t>(group)];
    std::uint64_t i = hash_build(row) & slot_mask;
    while (slots[i].group != kNoRow) i = (i + 1) & slot_mask;
    slots[i] = {build_keys[0][static_cast<std::size_t>(row)], group};
  }

  // The group of a build row's key tuple, made if new; the table is kept at most half full.
  std::int64_t group_of(std::int64_t row) {
    const std::uint64_t first_key = build_keys[0][static_cast<std::size_t>(row)];
    for (std::uint64_t i = hash_build(row) & slot_mask;; i = (i + 1) & slot_mask) {
      Slot& slot = slots[i];
      // An empty slot ends the probe chain, which proves the tuple is absent; one always exists
      // because the table is never more than half full.
      if (slot.group == kNoRow) break;
      // first_key is compared before the full tuple, so most collisions are skipped without a
      // build_equal call.
      if (slot.first_key == first_key && build_equal(group_row[static_cast<std::size_t>(slot.group)], row)) {
        return slot.group;
      }
    }
    const auto group = static_cast<std::int64_t>(group_row.size());
    group_row.push_back(row);
    // Growth example: with 1024 slots, the 513th group gives 1026 > 1024, so the table doubles to
    // 2048 and all 513 groups, the new one included, are placed again, because the old positions
    // mean nothing under the new mask.
    if (group_row.size() * 2 > slots.size()) {
      slots.assign(slots.size() * 2, Slot{});
      slot_mask = slots.size() - 1;
      for (std::int64_t g = 0; g <= group; ++g) place(g);
    } else {
      place(group);
    }
    return group;
  }

  // The group whose keys equal the probe row's, or kNoRow (also for a null key).
  std::int64_t lookup(std::int64_t row) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t k = 0; k < probe_values.size(); ++k) {
      // A null in any key column means no match, so inner and semi drop the row, and left and anti
      // keep it.
      if (probe_arrays[k]->IsNull(row)) return kNoRow;
      h = mix(h ^ probe_values[k][row]);
    }
    const std::uint64_t first_key = probe_values[0][row];
    // Same walk as group_of: a run of filled slots ends at an empty one, so the loop always
    // returns.
    for (std::uint64_t i = h & slot_mask;; i = (i + 1) & slot_mask) {
      const Slot& slot = slots[i];
      if (slot.group == kNoRow) return kNoRow;
      if (slot.first_key != first_key) continue;
      bool equal = true;
      const auto group_first_row = static_cast<std::size_t>(group_row[static_cast<std::size_t>(slot.group)]);
      // Key 0 was already compared through first_key, so only keys from 1 on are read, from the
      // group's representative build row.
      for (std::size_t k = 1; k < probe_values.size() && equal; ++k) {
        equal = build_keys[k][group_first_row] == probe_values[k][row];
      }
      if (equal) return slot.group;
    }
  }
};

// An Int64 array over `values`, null where `valid` is 0 (when given).
Result<std::shared_ptr<arrow::Array>> index_array(std::vector<std::int64_t>&& values, const std::vector<std::uint8_t>* valid,
                                                  arrow::MemoryPool* pool) {
  const auto length = static_cast<std::int64_t>(values.size());
  std::shared_ptr<arrow::Buffer> bitmap;
  std::int64_t null_count = 0;
  if (valid != nullptr) {
    // AllocateEmptyBitmap gives all-zero bits, so only valid positions are set; for example, valid
    // {1, 0, 1} sets bits 0 and 2 (byte 0b101) and gives null_count 1.
    auto allocated = arrow::AllocateEmptyBitmap(length, pool);
    if (!allocated.ok()) return arrow_failure("HashJoin", allocated.status());
    bitmap = std::move(*allocated);
    std::uint8_t* bits = bitmap->mutable_data();
    for (std::int64_t i = 0; i < length; ++i) {
      if ((*valid)[static_cast<std::size_t>(i)]) {
        bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
      } else {
        ++null_count;
      }
    }
  }
  // The vector's storage moves into the array's data buffer; a null bitmap with null_count 0 means
  // that no entry is null.
  return std::shared_ptr<arrow::Array>(
      std::make_shared<arrow::Int64Array>(length, arrow::Buffer::FromVector(std::move(values)), bitmap, null_count));
}

HashJoinOperator::HashJoinOperator(OperatorPtr probe, OperatorPtr build, std::vector<int> probe_keys,
                                   std::vector<int> build_keys, std::vector<int> build_payload, JoinKind kind,
                                   SchemaPtr schema)
    : probe_(std::move(probe)), build_(std::move(build)), probe_keys_(std::move(probe_keys)),
      build_keys_(std::move(build_keys)), build_payload_(std::move(build_payload)), kind_(kind),
      schema_(std::move(schema)) {}

HashJoinOperator::~HashJoinOperator() = default;

// Checks the keys and builds the output schema up front, so output_schema() and explain() work
// before open. Each error is kQueryType; the count check runs first, then the probe keys, then the
// build keys.
Result<OperatorPtr> HashJoinOperator::make(OperatorPtr probe, OperatorPtr build, std::vector<std::string> probe_keys,
                                           std::vector<std::string> build_keys, JoinKind kind) {
  if (probe_keys.size() != build_keys.size()) {
    return make_error(code::kQueryType, "HashJoin: " + std::to_string(probe_keys.size()) + " probe keys but " +
                                            std::to_string(build_keys.size()) + " build keys");
  }
  auto key_indices = [](const arrow::Schema& schema, const std::vector<std::string>& names,
                        const char* side) -> Result<std::vector<int>> {
    std::vector<int> indices;
    for (const std::string& name : names) {
      const int index = schema.GetFieldIndex(name);
      if (index < 0) {
        return make_error(code::kQueryType, std::string("HashJoin: no ") + side + " key column " + quote_name(name));
      }
      if (schema.field(index)->type()->id() != arrow::Type::UINT64) {
        return make_error(code::kQueryType, std::string("HashJoin: the ") + side + " key " + quote_name(name) +
                                                " is " + schema.field(index)->type()->ToString() + ", not uint64");
      }
      indices.push_back(index);
    }
    return indices;
  };
  VLM_ASSIGN(std::vector<int> probe_indices, key_indices(*probe->output_schema(), probe_keys, "probe"));
  VLM_ASSIGN(std::vector<int> build_indices, key_indices(*build->output_schema(), build_keys, "build"));

  // All probe columns come first; for inner and left, each build column that is not a key follows
  // in build schema order. For example, build (b, r, r.w) joined on b gives payload {1, 2} and
  // output (a, a.name, r, r.w); semi and anti leave payload empty.
  arrow::FieldVector fields = probe->output_schema()->fields();
  std::vector<int> payload;
  if (kind == JoinKind::kInner || kind == JoinKind::kLeft) {
    const arrow::Schema& build_schema = *build->output_schema();
    for (int i = 0; i < build_schema.num_fields(); ++i) {
      if (std::find(build_indices.begin(), build_indices.end(), i) != build_indices.end()) continue;
      payload.push_back(i);
      // Left marks the build fields nullable, since an unmatched probe row gets nulls there.
      fields.push_back(kind == JoinKind::kLeft ? build_schema.field(i)->WithNullable(true) : build_schema.field(i));
    }
  }
  SchemaPtr schema = arrow::schema(std::move(fields));
  return OperatorPtr(new HashJoinOperator(std::move(probe), std::move(build), std::move(probe_indices),
                                          std::move(build_indices), std::move(payload), kind, std::move(schema)));
}

Status HashJoinOperator::open(ExecContext& ctx) {
  // Replacing state_ drops anything left from an earlier run, so each open starts from empty
  // tables.
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.ctx = &ctx;
  state.poll = WorkPoll("HashJoin", &ctx);
  VLM_TRY(build_->open(ctx));
  const bool keys_only = kind_ == JoinKind::kSemi || kind_ == JoinKind::kAnti;
  std::vector<arrow::ArrayVector> payload_chunks(build_payload_.size());
  state.build_keys.resize(build_keys_.size());
  // Rows with a null key are kept in the row space (their payload is still indexed) but never
  // enter the table.
  std::vector<bool> null_key;
  while (true) {
    VLM_ASSIGN(BatchPtr batch, build_->next_batch());
    if (batch == nullptr) break;
    // Empty batches add no rows, and skipping them keeps them out of payload_chunks.
    if (batch->num_rows() == 0) continue;
    state.build_rows += batch->num_rows();
    // Without keys, semi and anti only ask whether the build side has a row.
    if (build_keys_.empty() && keys_only) break;
    // The bound counts null-key rows too, and it is tested after the batch is counted, so a batch
    // that crosses it fails before its rows are copied.
    if (static_cast<std::uint64_t>(state.build_rows) > ctx.limits.max_held_rows) {
      return make_error(code::kQueryLimit, "HashJoin: the build side holds more than " +
                                               std::to_string(ctx.limits.max_held_rows) + " rows (max_held_rows)");
    }
    VLM_TRY(check_memory("HashJoin", ctx));
    if (!state.poll.check()) return state.poll.status();
    // base is the first row number of this batch in the whole build row space.
    const std::size_t base = static_cast<std::size_t>(state.build_rows - batch->num_rows());
    // null_key grows with every batch, so it covers rows 0..build_rows-1 whether or not a batch
    // has nulls.
    if (!build_keys_.empty()) null_key.resize(static_cast<std::size_t>(state.build_rows), false);
    for (std::size_t k = 0; k < build_keys_.size(); ++k) {
      const auto& keys = static_cast<const arrow::UInt64Array&>(*batch->column(build_keys_[k]));
      // Values are copied even at null positions, so row numbers stay aligned across all key
      // columns and the payload.
      state.build_keys[k].insert(state.build_keys[k].end(), keys.raw_values(), keys.raw_values() + keys.length());
      if (keys.null_count() == 0) continue;
      for (std::int64_t i = 0; i < keys.length(); ++i) {
        if (keys.IsNull(i)) null_key[base + static_cast<std::size_t>(i)] = true;
      }
    }
    for (std::size_t p = 0; p < build_payload_.size(); ++p) payload_chunks[p].push_back(batch->column(build_payload_[p]));
  }
  // Each payload column becomes one array over all build rows; a build side with no rows gets an
  // empty array of the field's type, so Take and RecordBatch::Make still see the right types.
  for (std::size_t p = 0; p < build_payload_.size(); ++p) {
    if (payload_chunks[p].empty()) {
      auto empty = arrow::MakeEmptyArray(build_->output_schema()->field(build_payload_[p])->type(), ctx.pool);
      if (!empty.ok()) return arrow_failure("HashJoin", empty.status());
      state.payload.push_back(*empty);
      continue;
    }
    auto whole = arrow::Concatenate(payload_chunks[p], ctx.pool);
    if (!whole.ok()) return arrow_failure("HashJoin", whole.status());
    state.payload.push_back(*whole);
  }
  if (!build_keys_.empty()) {
    // Each row's group, then the rows laid out group by group (a stable counting sort).
    state.slots.assign(1024, State::Slot{});
    state.slot_mask = state.slots.size() - 1;
    // row_group stays kNoRow for null-key rows, so they fall in no group and are left out of the
    // reordered payload.
    std::vector<std::int64_t> row_group(static_cast<std::size_t>(state.build_rows), kNoRow);
    for (std::int64_t row = 0; row < state.build_rows; ++row) {
      if (!state.poll.advance()) return state.poll.status();
      if (null_key[static_cast<std::size_t>(row)]) continue;
      row_group[static_cast<std::size_t>(row)] = state.group_of(row);
    }
    const std::size_t groups = state.group_row.size();
    // Counting sort: group_begin[g + 1] first counts group g's rows, then a prefix sum turns the
    // counts into start offsets. For example, keys [1, 3, null, 1, 7] give row_group [0, 1, -1, 0,
    // 2], counts [0, 2, 1, 1] and offsets [0, 2, 3, 4].
    state.group_begin.assign(groups + 1, 0);
    for (std::int64_t group : row_group) {
      if (group != kNoRow) ++state.group_begin[static_cast<std::size_t>(group) + 1];
    }
    for (std::size_t g = 0; g < groups; ++g) state.group_begin[g + 1] += state.group_begin[g];
    // Only columns that go out need reordering; semi and anti skip it, as does an inner or left
    // join whose build side has only key columns.
    if (!state.payload.empty()) {
      // cursor is each group's next free position, and walking the rows in order keeps every group
      // in build order; the example above gives order [0, 3, 1, 4], which leaves out the null-key
      // row 2.
      std::vector<std::int64_t> cursor(state.group_begin.begin(), state.group_begin.end() - 1);
      std::vector<std::int64_t> order(static_cast<std::size_t>(state.group_begin[groups]));
      for (std::int64_t row = 0; row < state.build_rows; ++row) {
        const std::int64_t group = row_group[static_cast<std::size_t>(row)];
        if (group != kNoRow) order[static_cast<std::size_t>(cursor[static_cast<std::size_t>(group)]++)] = row;
      }
      VLM_ASSIGN(auto order_array, index_array(std::move(order), nullptr, ctx.pool));
      arrow::compute::ExecContext arrow_ctx(ctx.pool);
      for (auto& column : state.payload) {
        // NoBoundsCheck is used because every index in order is a build row number below
        // build_rows.
        auto taken = arrow::compute::Take(column, order_array, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
        if (!taken.ok()) return arrow_failure("HashJoin", taken.status());
        column = taken->make_array();
      }
    }
  }
  // The probe side opens only after the build side has been read, fully or, for keyless semi and
  // anti, up to its first row.
  return probe_->open(ctx);
}

Result<BatchPtr> HashJoinOperator::next_batch() {
  // Without open there is no table or context, so this call fails instead of reading through a
  // null state_.
  if (state_ == nullptr) return make_error(code::kQueryRuntime, "HashJoin: next_batch before open");
  State& state = *state_;
  arrow::compute::ExecContext arrow_ctx(state.ctx->pool);
  // Read once before the loop; for keyless semi and anti it decides each whole batch.
  const bool has_build_rows = state.build_rows > 0;
  while (true) {
    // Each round looks at up to a batch of probe rows or makes up to a batch of output.
    if (!state.poll.check()) return state.poll.status();
    // A new batch resets both positions and the cached key pointers, which would otherwise still
    // point into the previous batch.
    if (state.probe_batch == nullptr || state.probe_position >= state.probe_batch->num_rows()) {
      VLM_ASSIGN(state.probe_batch, probe_->next_batch());
      // A null batch from the probe child ends the join's output.
      if (state.probe_batch == nullptr) return BatchPtr();
      state.probe_position = 0;
      state.match_position = 0;
      state.probe_values.clear();
      state.probe_arrays.clear();
      for (int index : probe_keys_) {
        const auto& keys = static_cast<const arrow::UInt64Array&>(*state.probe_batch->column(index));
        state.probe_values.push_back(keys.raw_values());
        state.probe_arrays.push_back(&keys);
      }
    }
    const BatchPtr& batch = state.probe_batch;
    const std::int64_t rows = batch->num_rows();
    const std::int64_t start = state.probe_position;

    // Semi and anti keep or drop whole probe rows.
    if (kind_ == JoinKind::kSemi || kind_ == JoinKind::kAnti) {
      // Each semi or anti batch is settled in one pass, so it is marked consumed up front.
      state.probe_position = rows;
      const bool want_match = kind_ == JoinKind::kSemi;
      if (probe_keys_.empty()) {
        // Keyless: the whole batch passes when the build side's emptiness gives the wanted answer,
        // as with semi over a non-empty build or anti over an empty one.
        if (has_build_rows == want_match) return batch;
        continue;
      }
      std::vector<std::int64_t> kept;
      kept.reserve(static_cast<std::size_t>(rows));
      for (std::int64_t row = 0; row < rows; ++row) {
        if ((state.lookup(row) != kNoRow) == want_match) kept.push_back(row);
      }
      // Returning the input batch itself avoids a copy when no row is dropped, and a batch with no
      // kept rows is skipped rather than returned.
      if (static_cast<std::int64_t>(kept.size()) == rows) return batch;
      if (kept.empty()) continue;
      VLM_ASSIGN(auto indices, index_array(std::move(kept), nullptr, state.ctx->pool));
      return take_rows("HashJoin", batch, *indices, arrow_ctx);
    }

    // Inner and left: pairs of (probe row, position in the grouped build side), at most a
    // batch's worth at a time; a row whose matches do not fit goes on in the next batch.
    std::vector<std::int64_t> probe_rows;
    std::vector<std::int64_t> build_rows;
    std::vector<std::uint8_t> build_valid;
    const bool left = kind_ == JoinKind::kLeft;
    bool one_each = state.match_position == 0;  // every probe row came out exactly once
    std::int64_t row = start;
    // One pair is added per match, and one for each unmatched left row, so the pairs never pass
    // kBatchRows.
    while (row < rows && static_cast<std::int64_t>(probe_rows.size()) < kBatchRows) {
      std::int64_t begin = 0;
      std::int64_t end = 0;
      if (probe_keys_.empty()) {
        // Without keys every build row matches in build order; the payload was not reordered, so
        // positions are build row numbers.
        end = state.build_rows;
      } else if (const std::int64_t group = state.lookup(row); group != kNoRow) {
        begin = state.group_begin[static_cast<std::size_t>(group)];
        end = state.group_begin[static_cast<std::size_t>(group) + 1];
      }
      // one_each stays true only while every row gives exactly one output row: one match, or no
      // match under left.
      one_each = one_each && (end - begin == 1 || (left && begin == end));
      if (begin == end) {
        // Left emits the row once, with build index 0 flagged invalid; index_array makes that
        // index null, so Take gives nulls in every build column.
        if (left) {
          probe_rows.push_back(row);
          build_rows.push_back(0);
          build_valid.push_back(0);
        }
        ++row;
        continue;
      }
      // Skips the matches of this row already given out in an earlier call.
      begin += state.match_position;
      const std::int64_t room = kBatchRows - static_cast<std::int64_t>(probe_rows.size());
      // Worked example: for a row with 2 * kBatchRows + 5 matches and an empty output, the first
      // call stops at kBatchRows and saves match_position = kBatchRows, the second reaches 2 *
      // kBatchRows, and the third emits the last 5 and moves on.
      const std::int64_t stop = std::min(end, begin + room);
      for (std::int64_t position = begin; position < stop; ++position) {
        probe_rows.push_back(row);
        build_rows.push_back(position);
      }
      // Matched pairs get valid 1, which keeps build_valid as long as build_rows.
      if (left) build_valid.resize(build_rows.size(), 1);
      // row is not advanced, so the next call resumes this same row from match_position.
      if (stop < end) {
        state.match_position += stop - begin;
        one_each = false;
        break;
      }
      state.match_position = 0;
      ++row;
    }
    state.probe_position = row;
    // No pairs came out of this stretch (inner rows without matches), so reading goes on rather
    // than returning an empty batch.
    if (probe_rows.empty()) continue;
    VLM_ASSIGN(auto probe_indices, index_array(std::move(probe_rows), nullptr, state.ctx->pool));
    VLM_ASSIGN(auto build_indices, index_array(std::move(build_rows), left ? &build_valid : nullptr, state.ctx->pool));
    const std::int64_t out_rows = probe_indices->length();

    arrow::ArrayVector columns;
    // Only when the output is exactly the batch's rows, once each and in order, are the probe
    // columns reused without a gather. Equal row counts are not enough: probe [1, 2] against build
    // keys [1, 1] gives two rows, both from row 0.
    const bool whole_probe = start == 0 && row == rows && one_each;
    if (whole_probe) {
      columns = batch->columns();
    } else {
      VLM_ASSIGN(BatchPtr taken, take_rows("HashJoin", batch, *probe_indices, arrow_ctx));
      columns = taken->columns();
    }
    // build_indices are positions in the grouped payload; for left, their null entries give null
    // build values.
    for (const auto& column : state.payload) {
      auto taken = arrow::compute::Take(column, build_indices, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
      if (!taken.ok()) return arrow_failure("HashJoin", taken.status());
      columns.push_back(taken->make_array());
    }
    return arrow::RecordBatch::Make(schema_, out_rows, std::move(columns));
  }
}

// Lists the key pairs as probe name = build name in key order, for example "HashJoin left (a =
// b)"; keyless joins say "(no keys)".
std::string HashJoinOperator::explain() const {
  std::string out = std::string("HashJoin ") + kind_name(kind_);
  if (probe_keys_.empty()) return out + " (no keys)";
  out += " (";
  for (std::size_t k = 0; k < probe_keys_.size(); ++k) {
    if (k > 0) out += ", ";
    out += probe_->output_schema()->field(probe_keys_[k])->name() + " = " +
           build_->output_schema()->field(build_keys_[k])->name();
  }
  return out + ")";
}

}  // namespace velmora::exec
