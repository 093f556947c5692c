/*
 * Serves one store's rows at one snapshot. open() checks that the manifest's chunks cover [0, next
 * id) back to back, so a row's position in a whole column is its id. ensure_visibility() reads
 * each chunk's id and lsn columns, marks the visible ids and records (id, place) pairs where the
 * visible version sits elsewhere. load_columns() decodes only the asked columns in one pass over
 * the chunks and joins each into one array. It then moves old versions to their row's position via
 * versions_in_place(); column() and gather() serve from that cache.
 */
#include "velmoradb/exec/store_snapshot.h"

#include <arrow/compute/api.h>

#include "velmoradb/core/arrow_ipc.h"

namespace velmora::exec {
namespace {

// A kArrow error whose message starts with the store's kind word and its quoted local name,
// followed by what went wrong.
VelmoraError store_failure(const Store& store, const std::string& what) {
  return make_error(code::kArrow, std::string(store.traits->store_word) + " store " +
                                      quote_name(store.manifest.local_name) + ": " + what);
}

// UInt64 values start, start+1, ... (`length` of them).
Result<std::shared_ptr<arrow::UInt64Array>> counting_column(std::uint64_t start, int64_t length) {
  // The buffer has no validity bitmap, so every value is valid; a length of 0 gives an empty
  // array.
  auto buffer = arrow::AllocateBuffer(length * static_cast<int64_t>(sizeof(std::uint64_t)));
  if (!buffer.ok()) return arrow_failure("StoreSnapshot", buffer.status());
  auto* values = reinterpret_cast<std::uint64_t*>((*buffer)->mutable_data());
  for (int64_t i = 0; i < length; ++i) values[i] = start + static_cast<std::uint64_t>(i);
  return std::make_shared<arrow::UInt64Array>(length, std::shared_ptr<arrow::Buffer>(std::move(*buffer)));
}

}  // namespace

Result<std::shared_ptr<StoreSnapshot>> StoreSnapshot::open(Store store, std::optional<std::uint64_t> snapshot_lsn) {
  // Positions are ids only while the chunks hold [0, next id) in order: a manifest that says
  // otherwise is refused here rather than answered wrongly later.
  std::uint64_t next = 0;
  for (const ChunkRef& chunk : store.manifest.chunks) {
    // Each chunk must start where the previous one ended (the first at 0), and end - start must
    // equal row_count. Testing end < start first keeps the unsigned subtraction from wrapping.
    // Example: chunks [0, 3) and [3, 5) pass, but moving the second start to 4 is refused.
    if (chunk.start != next || chunk.end < chunk.start || chunk.end - chunk.start != chunk.row_count) {
      return store_failure(store, "manifest chunks do not hold consecutive ids: " + quote_name(chunk.path));
    }
    next = chunk.end;
  }
  // The last chunk's end must equal next_id, so a manifest with no chunks needs next_id 0.
  if (next != store.manifest.next_id) return store_failure(store, "manifest next id does not follow its chunks");

  // The constructor is private, so the shared_ptr is built from new here.
  std::shared_ptr<StoreSnapshot> snapshot(new StoreSnapshot(std::move(store), snapshot_lsn));
  VLM_ASSIGN(snapshot->schema_, first_chunk_schema(snapshot->store_));
  // A null schema means the store has no chunks; the fallback holds only a non-nullable UInt64 id
  // column.
  if (snapshot->schema_ == nullptr) {
    snapshot->schema_ = arrow::schema({arrow::field(snapshot->store_.traits->id_column, arrow::uint64(), false)});
  }
  // Without a snapshot lsn, visibility needs nothing from disk: visible() then only checks id <
  // id_limit().
  snapshot->all_visible_ = !snapshot_lsn.has_value();
  return snapshot;
}

Result<std::shared_ptr<arrow::Field>> StoreSnapshot::field(std::string_view name) const {
  const int index = first_field_index(*schema_, name);
  // A negative index means the stored schema has no field of that name.
  if (index < 0) {
    return make_error(code::kQueryUnknownProperty,
                      "unknown property " + quote_name(name) + " of " + quote_name(store_.manifest.local_name));
  }
  return schema_->field(index);
}

Result<std::vector<BatchPtr>> StoreSnapshot::read_chunk_columns(std::size_t chunk_index,
                                                                const std::vector<std::string>& names) const {
  // at() throws std::out_of_range for an index past the manifest's chunks, instead of returning an
  // error.
  const ChunkRef& chunk = store_.manifest.chunks.at(chunk_index);
  VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stream, read_chunk_ipc_stream(store_, chunk));
  // Only the named fields are decoded from the chunk's IPC stream.
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open_fields(std::move(stream), names));
  std::vector<BatchPtr> batches;
  std::uint64_t rows = 0;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) break;
    // Rows are counted as decoded, before any visibility handling, so the final check compares
    // what the chunk holds with its manifest row_count.
    rows += static_cast<std::uint64_t>(batch->num_rows());
    // A row deleted after the snapshot reads as not deleted; the visibility rule is unchanged.
    if (snapshot_lsn_.has_value()) {
      VLM_ASSIGN(batch, hide_later_deletes(batch, *snapshot_lsn_));
    }
    batches.push_back(std::move(batch));
  }
  // A chunk whose row total differs from the manifest is refused as a whole, after all its batches
  // were read.
  if (rows != chunk.row_count) return store_failure(store_, "chunk rows differ from its manifest: " + quote_name(chunk.path));
  return batches;
}

Status StoreSnapshot::ensure_visibility() {
  // Repeat calls return at once after a success. After a failure visibility_loaded_ stays false,
  // and the next call starts over because assign() clears any marks already set.
  if (all_visible_ || visibility_loaded_) return Status::ok();
  // One byte per id below id_limit(), all 0. An id is set to 1 only when a row carrying it passes
  // the visibility filter.
  visible_.assign(id_limit(), 0);
  const std::string id_column = store_.traits->id_column;
  const std::vector<std::string> names = {id_column, std::string(kCreatedLsnColumn), std::string(kDeletedLsnColumn)};
  for (std::size_t i = 0; i < store_.manifest.chunks.size(); ++i) {
    VLM_ASSIGN(std::vector<BatchPtr> batches, read_chunk_columns(i, names));
    // The place counter starts at the chunk's first id and advances by each batch's row count, so
    // it equals the row's position across the whole store.
    std::uint64_t position = store_.manifest.chunks[i].start;
    for (const BatchPtr& batch : batches) {
      // The scans' own rule decides which rows are visible; their ids are then marked. Each row
      // carries its place along, to tell an older version kept elsewhere from the row in place.
      VLM_ASSIGN(auto places, counting_column(position, batch->num_rows()));
      position += static_cast<std::uint64_t>(batch->num_rows());
      // "place" is appended as the last column and read back by position, not by name, so a stored
      // field with the same name cannot be mistaken for it.
      auto placed = batch->AddColumn(batch->num_columns(), "place", places);
      if (!placed.ok()) return arrow_failure("StoreSnapshot", placed.status());
      VLM_ASSIGN(BatchPtr kept, filter_batch_visible(*placed, *snapshot_lsn_));
      const int id_index = first_field_index(*kept->schema(), id_column);
      // The id column is looked up after filtering and must be UInt64 for the cast below.
      if (id_index < 0 || kept->column(id_index)->type_id() != arrow::Type::UINT64) {
        return store_failure(store_, "chunk lacks its UInt64 id column");
      }
      const auto& ids = static_cast<const arrow::UInt64Array&>(*kept->column(id_index));
      const auto& at = static_cast<const arrow::UInt64Array&>(*kept->column(kept->num_columns() - 1));
      for (int64_t row = 0; row < ids.length(); ++row) {
        // A null or out-of-range id fails the whole load rather than being skipped, since visible_
        // is indexed by id.
        if (ids.IsNull(row) || ids.Value(row) >= id_limit()) return store_failure(store_, "chunk holds an id outside the store");
        visible_[ids.Value(row)] = 1;
        // Example: if the version of id 1 that is visible at the snapshot is stored at place 7,
        // visible_[1] becomes 1 and (1, 7) is recorded. A row visible at its own place records
        // nothing.
        if (at.Value(row) != ids.Value(row)) moved_.emplace_back(ids.Value(row), at.Value(row));
      }
    }
  }
  visibility_loaded_ = true;
  return Status::ok();
}

Result<std::shared_ptr<arrow::Array>> StoreSnapshot::versions_in_place(std::shared_ptr<arrow::Array> whole) const {
  // With nothing moved, the array is returned as given.
  if (moved_.empty()) return whole;
  VLM_ASSIGN(auto identity, counting_column(0, whole->length()));
  // The identity buffer was just allocated and is held only here, so writing through the cast
  // pointer touches no shared data.
  auto* index = const_cast<std::uint64_t*>(identity->raw_values());
  for (const auto& [id, place] : moved_) {
    // Example: with (1, 7) moved and length 9, the index becomes 0, 7, 2, ..., 8, so position 1
    // takes the value stored at 7 and the result keeps the input's length. Pairs whose id is past
    // the array are skipped.
    if (id < static_cast<std::uint64_t>(whole->length())) index[id] = place;
  }
  // The array is wrapped as a one-column batch for take_rows.
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("value", whole->type())}), whole->length(), {whole});
  auto taken = take_rows(batch, identity);
  if (!taken.ok()) return arrow_failure("StoreSnapshot", taken.status());
  return (*taken)->column(0);
}

Status StoreSnapshot::load_columns(const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    // Every name is checked against the stored schema before any chunk is read, so an unknown name
    // fails with kQueryUnknownProperty and nothing is loaded.
    VLM_TRY(field(name).status());
    // Columns already kept and repeated names are dropped, so each column is decoded once.
    if (!columns_.contains(name) && std::find(missing.begin(), missing.end(), name) == missing.end()) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return Status::ok();
  std::vector<arrow::ArrayVector> pieces(missing.size());
  // All missing columns are read together in one pass over the chunks. pieces[m] collects column
  // m's arrays in chunk order, which is id order.
  for (std::size_t i = 0; i < store_.manifest.chunks.size(); ++i) {
    VLM_ASSIGN(std::vector<BatchPtr> batches, read_chunk_columns(i, missing));
    for (const BatchPtr& batch : batches) {
      for (std::size_t m = 0; m < missing.size(); ++m) {
        const int index = first_field_index(*batch->schema(), missing[m]);
        if (index < 0) return store_failure(store_, "chunk lacks column " + quote_name(missing[m]));
        pieces[m].push_back(batch->column(index));
      }
    }
  }
  for (std::size_t m = 0; m < missing.size(); ++m) {
    VLM_ASSIGN(std::shared_ptr<arrow::Field> stored, field(missing[m]));
    std::shared_ptr<arrow::Array> whole;
    // With no chunks the result is an empty array of the stored type, so column() still answers
    // with length 0.
    if (pieces[m].empty()) {
      auto empty = arrow::MakeEmptyArray(stored->type());
      if (!empty.ok()) return arrow_failure("StoreSnapshot", empty.status());
      whole = *empty;
    } else if (pieces[m].size() == 1) {
      // A single piece is used as is, without concatenating.
      whole = pieces[m].front();
    } else {
      auto joined = arrow::Concatenate(pieces[m]);
      if (!joined.ok()) return arrow_failure("StoreSnapshot", joined.status());
      whole = *joined;
    }
    // The joined type is compared with the stored schema's type, which comes from the first chunk.
    if (!whole->type()->Equals(*stored->type())) {
      return store_failure(store_, "column " + quote_name(missing[m]) + " changes type between chunks");
    }
    // A row updated after the snapshot is read from where its version of then was kept.
    VLM_TRY(ensure_visibility());
    VLM_ASSIGN(whole, versions_in_place(std::move(whole)));
    columns_.emplace(missing[m], std::move(whole));
  }
  return Status::ok();
}

Result<std::shared_ptr<arrow::Array>> StoreSnapshot::column(std::string_view name) {
  auto found = columns_.find(name);
  if (found == columns_.end()) {
    // A missing column is loaded and then looked up again. A load error returns before the second
    // find, so found is valid when it is dereferenced.
    VLM_TRY(load_columns({std::string(name)}));
    found = columns_.find(name);
  }
  return found->second;
}

Result<std::shared_ptr<arrow::Array>> StoreSnapshot::gather(std::string_view name, const arrow::UInt64Array& ids,
                                                            arrow::MemoryPool* pool) {
  // The whole column is loaded or taken from the cache first, so each gather is one take over the
  // kept array.
  VLM_ASSIGN(std::shared_ptr<arrow::Array> whole, column(name));
  const std::uint64_t* values = ids.raw_values();
  // Only valid ids are checked against the column length; null ids skip the check and come out as
  // nulls in the result.
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (ids.IsValid(i) && values[i] >= static_cast<std::uint64_t>(whole->length())) {
      return make_error(code::kQueryRuntime, "id " + std::to_string(values[i]) + " is outside " +
                                                 std::string(store_.traits->store_word) + " store " +
                                                 quote_name(store_.manifest.local_name));
    }
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("value", whole->type())}), whole->length(), {whole});
  // ids is only borrowed, so a new array sharing its data gives take_rows an owning pointer.
  auto index = std::static_pointer_cast<arrow::UInt64Array>(arrow::MakeArray(ids.data()));
  (void)pool;  // take_rows allocates from the default pool, as every scan of the engine does
  auto taken = take_rows(batch, index);
  if (!taken.ok()) return arrow_failure("FetchProperties", taken.status());
  return (*taken)->column(0);
}

Result<std::shared_ptr<const StoreAdjacency>> StoreSnapshot::adjacency() {
  // The index is kept once loaded. A node store returns an error on every call and caches nothing.
  if (adjacency_ == nullptr) {
    if (!store_.traits->is_edge) {
      return make_error(code::kQueryRuntime, "node store " + quote_name(store_.manifest.local_name) + " has no adjacency");
    }
    VLM_ASSIGN(adjacency_, cached_store_adjacency(store_));
  }
  return adjacency_;
}

}  // namespace velmora::exec
