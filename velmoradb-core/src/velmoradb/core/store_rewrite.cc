/*
 * Rewrites a store's chunks without changing any file a manifest lists. write_deleted_chunk and
 * write_store_chunk write a new chunk file through write_chunk_batches, which writes the segment,
 * its checksum file, and then reads the segment back. Both refuse a name that is already taken,
 * and neither takes the store's lock. replace_store_chunks and swap_store_chunks take the
 * directory lock, reload the manifest from disk, build the next manifest, and hand it to
 * commit_manifest. That step requires every listed file to exist, so the new files must be written
 * before the swap.
 */
#include "velmoradb/core/store_rewrite.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/io.h"

namespace velmora {
namespace {

// Every refusal carries the error code that the store's traits give as append_code.
Status refuse(const Store& store, std::string message) {
  return make_error(store.traits->append_code, std::move(message));
}

// The file a new chunk goes to: inside the store, and nothing there yet.
Result<fs::path> new_chunk_file(const Store& store, std::string_view relative) {
  // Only the path of this ChunkRef is filled in. lstat does not follow links, so a symlink at the
  // name is refused even when it dangles.
  VLM_ASSIGN(fs::path file, chunk_file(store, ChunkRef{std::string(relative), 0, 0, 0}));
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    return refuse(store, std::string(store.traits->store_word) + " chunk file already exists: " + display(file));
  }
  return file;
}

// Segment, then its checksum file, then the segment read back: as an append writes a chunk.
Status write_chunk_batches(const fs::path& file, const std::vector<BatchPtr>& batches) {
  VLM_TRY(make_parent_directories(file));
  // The segment and its checksum file are both prepared before either is committed. The segment is
  // committed first, and then read back to check what was written.
  VLM_ASSIGN(PreparedSegment chunk, prepare_column_segment_batches(file, batches));
  const auto checksum = chunk.checksum().encode();
  VLM_ASSIGN(AtomicFile checksum_file, AtomicFile::create(chunk_checksum_file(file), "column.crc"));
  VLM_TRY(checksum_file.write(checksum.data(), checksum.size()));
  VLM_TRY(chunk.commit());
  VLM_TRY(checksum_file.commit());
  return read_column_segment_info(file).status();
}

// Returns the entry only if the index is in range and its path still matches; otherwise null,
// which the caller refuses.
const ChunkRef* listed_chunk(const Store& store, std::size_t index, std::string_view path) {
  if (index >= store.manifest.chunks.size() || store.manifest.chunks[index].path != path) return nullptr;
  return &store.manifest.chunks[index];
}

// Puts `next` in place of the manifest `current`, after removing an interrupted append's chunk
// file (the temporary manifest that vouches for it is about to be overwritten): files it stops
// listing are marked retired first (so a file that stops being listed always has its date),
// files it lists again lose their mark after.
Status commit_manifest(Store& store, const StoreManifest& current, const StoreManifest& next) {
  const std::vector<ChunkRef>& before = current.chunks;
  VLM_TRY(remove_interrupted_append_chunk(store, current));
  std::set<std::string> listed, listed_before;
  for (const ChunkRef& chunk : next.chunks) listed.insert(chunk.path);
  for (const ChunkRef& chunk : before) listed_before.insert(chunk.path);
  // The manifest is prepared before any marker is written, and becomes visible only at the commit
  // below.
  VLM_ASSIGN(AtomicFile manifest_file, prepare_store_manifest(*store.traits, store.dir, next));
  for (const ChunkRef& chunk : before) {
    if (listed.count(chunk.path) != 0) continue;
    VLM_ASSIGN(fs::path file, chunk_file(store, chunk));
    VLM_TRY(write_file_atomic(retired_marker_file(file), "chunk.retired", {}));
  }
  VLM_TRY(manifest_file.commit());
  for (const ChunkRef& chunk : next.chunks) {
    if (listed_before.count(chunk.path) != 0) continue;
    VLM_ASSIGN(fs::path file, chunk_file(store, chunk));
    VLM_TRY(remove_file(retired_marker_file(file)));
  }
  // The in-memory manifest changes only after the commit and the marker removals succeed. An
  // earlier error leaves it as it was.
  store.manifest = next;
  return Status::ok();
}

}  // namespace

fs::path retired_marker_file(const fs::path& chunk_file) {
  fs::path path = chunk_file;
  path += std::string(kRetiredSuffix);
  return path;
}

Result<std::uint64_t> write_deleted_chunk(const Store& store, std::size_t index, std::string_view path,
                                          std::string_view new_relative, const std::vector<std::uint64_t>& ids,
                                          std::uint64_t lsn) {
  const StoreTraits& traits = *store.traits;
  const ChunkRef* chunk = listed_chunk(store, index, path);
  if (chunk == nullptr) {
    return refuse(store, std::string(traits.store_word) + " chunk is not listed at its place: " + quote_name(path));
  }
  // The name is checked before the chunk is decoded, so a taken name is refused without reading
  // anything.
  VLM_ASSIGN(fs::path file, new_chunk_file(store, new_relative));
  VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stored, read_chunk_ipc_stream(store, *chunk, ChunkUse::kDecodedByCaller));
  // The whole chunk is decoded, because every batch may need its deleted column rebuilt.
  VLM_ASSIGN(IpcStream stream, read_ipc_stream(std::move(stored)));
  const int id_index = first_field_index(*stream.schema, traits.id_column);
  const int deleted_index = first_field_index(*stream.schema, kDeletedLsnColumn);
  if (id_index < 0 || deleted_index < 0 || stream.schema->field(id_index)->type()->id() != arrow::Type::UINT64 ||
      stream.schema->field(deleted_index)->type()->id() != arrow::Type::UINT64) {
    return make_error(code::kArrow, std::string(traits.store_word) + " chunk lacks UInt64 '" + traits.id_column +
                                        "' and '_deleted_lsn' columns: " + display(file));
  }
  std::uint64_t newly_deleted = 0;
  std::vector<BatchPtr> rewritten;
  rewritten.reserve(stream.batches.size());
  for (const BatchPtr& batch : stream.batches) {
    const auto& id = static_cast<const arrow::UInt64Array&>(*batch->column(id_index));
    const auto& deleted = static_cast<const arrow::UInt64Array&>(*batch->column(deleted_index));
    const int64_t rows = batch->num_rows();
    // Only this column is built anew; the batch keeps every other column's buffers.
    auto values = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(std::uint64_t)));
    auto validity = arrow::AllocateEmptyBitmap(rows);
    // An allocation failure is thrown as bad_alloc rather than returned as an error.
    if (!values.ok() || !validity.ok()) throw std::bad_alloc();
    auto* out = reinterpret_cast<std::uint64_t*>((*values)->mutable_data());
    std::uint8_t* valid = (*validity)->mutable_data();
    int64_t null_count = 0;
    std::uint64_t batch_deleted = 0;
    for (int64_t i = 0; i < rows; ++i) {
      // Example: ids = {4, 9} (binary_search needs them sorted), lsn = 20, and rows with id 3, 4,
      // 9 have deleted values null, null, 15. The output is null, 20, 15, giving batch_deleted = 1
      // and null_count = 1.
      if (deleted.IsValid(i)) {
        out[i] = deleted.Value(i);
        arrow::bit_util::SetBit(valid, i);
      } else if (id.IsValid(i) && std::binary_search(ids.begin(), ids.end(), id.Value(i))) {
        out[i] = lsn;
        arrow::bit_util::SetBit(valid, i);
        ++batch_deleted;
      } else {
        out[i] = 0;
        ++null_count;
      }
    }
    newly_deleted += batch_deleted;
    // A batch with no new deletes is kept as it is, and the buffers built for it are dropped.
    if (batch_deleted == 0) {
      rewritten.push_back(batch);
      continue;
    }
    // When no row is null, the validity bitmap is left out and the column is passed a null count
    // of 0.
    auto column = std::make_shared<arrow::UInt64Array>(rows, std::shared_ptr<arrow::Buffer>(std::move(*values)),
                                                       null_count > 0 ? std::shared_ptr<arrow::Buffer>(std::move(*validity))
                                                                      : nullptr,
                                                       null_count);
    auto replaced = batch->SetColumn(deleted_index, batch->schema()->field(deleted_index), column);
    if (!replaced.ok()) return make_error(code::kArrow, "record batch construction failed: " + replaced.status().ToString());
    rewritten.push_back(std::move(*replaced));
  }
  // Nothing is written when no row is newly deleted, so the new name stays free.
  if (newly_deleted == 0) return newly_deleted;
  VLM_TRY(write_chunk_batches(file, rewritten));
  return newly_deleted;
}

Status write_store_chunk(const Store& store, std::string_view new_relative, std::string_view ipc_stream) {
  VLM_ASSIGN(fs::path file, new_chunk_file(store, new_relative));
  VLM_ASSIGN(IpcStream stream, read_ipc_stream(borrow_bytes(ipc_stream)));
  VLM_TRY(check_schema_text(*stream.schema));
  // The schema must match the first chunk's schema, ignoring metadata. When first_chunk_schema
  // yields null, any schema with text that passes check_schema_text is accepted.
  if (stream.total_rows == 0) return refuse(store, std::string("cannot write an empty ") + store.traits->store_word + " chunk");
  VLM_ASSIGN(std::shared_ptr<arrow::Schema> reference, first_chunk_schema(store));
  if (reference != nullptr && !reference->Equals(*stream.schema, /*check_metadata=*/false)) {
    return refuse(store, std::string(store.traits->store_word) + " chunk schema differs from the store's: " +
                             stream.schema->ToString());
  }
  return write_chunk_batches(file, stream.batches);
}

// Finds the run: the first index whose path equals the run's first path and which leaves room for
// the whole run. Then every path of the run is checked in order. Only that first match is tried.
Result<StoreManifest> replace_store_chunks(Store& store, const std::vector<std::string>& old_paths,
                                           const std::vector<ChunkEntry>& replacement,
                                           const std::vector<ChunkEntry>& appended) {
  const StoreTraits& traits = *store.traits;
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(store.dir));
  VLM_ASSIGN(StoreManifest current, load_store_manifest(traits, store.dir));
  const std::vector<ChunkRef>& chunks = current.chunks;
  std::size_t first = chunks.size();
  // With old_paths empty, first is chunks.size(). The run is then an empty tail with 0 rows, so
  // the row check allows only a replacement of 0 rows.
  if (!old_paths.empty()) {
    for (std::size_t i = 0; i + old_paths.size() <= chunks.size(); ++i) {
      if (chunks[i].path != old_paths.front()) continue;
      first = i;
      break;
    }
    bool found = first < chunks.size();
    for (std::size_t k = 0; found && k < old_paths.size(); ++k) found = chunks[first + k].path == old_paths[k];
    if (!found) {
      return refuse(store, std::string(traits.store_word) + " manifest no longer lists the chunks to replace, from " +
                               quote_name(old_paths.front()));
    }
  }
  const std::size_t last = first + old_paths.size();
  const bool tail = last == chunks.size();
  std::uint64_t old_rows = 0;
  std::uint64_t new_rows = 0;
  for (std::size_t i = first; i < last; ++i) old_rows += chunks[i].row_count;
  for (const ChunkEntry& entry : replacement) new_rows += entry.row_count;
  // Example: a 100-row run in the middle must be replaced by exactly 100 rows. If the run ends the
  // manifest, 60 rows are also accepted.
  if (new_rows != old_rows && !(tail && new_rows < old_rows)) {
    return refuse(store, std::string(traits.store_word) + " chunk replacement holds " + std::to_string(new_rows) +
                             " rows where the manifest lists " + std::to_string(old_rows));
  }

  StoreManifest next = current;
  next.chunks.assign(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(first));
  // Replacement chunks take consecutive identifiers from the start of the run's first chunk.
  // Example: a run starting at 500 replaced by chunks of 40 and 20 rows gets [500, 540) and [540,
  // 560).
  std::uint64_t id = first < chunks.size() ? chunks[first].start : current.next_id;
  for (const ChunkEntry& entry : replacement) {
    next.chunks.push_back(ChunkRef{entry.path, entry.row_count, id, id + entry.row_count});
    id += entry.row_count;
  }
  next.chunks.insert(next.chunks.end(), chunks.begin() + static_cast<std::ptrdiff_t>(last), chunks.end());
  // In the example above, if the run ends the manifest, next_id becomes 560 whatever it was
  // before.
  if (tail) next.next_id = id;
  for (const ChunkEntry& entry : appended) {
    // Checked before the addition, so start + row_count never wraps past the largest uint64 value.
    if (entry.row_count > std::numeric_limits<std::uint64_t>::max() - next.next_id) {
      return refuse(store, std::string(traits.store_word) + " identifiers exhausted: " + traits.next_key + "=" +
                               std::to_string(next.next_id));
    }
    next.chunks.push_back(ChunkRef{entry.path, entry.row_count, next.next_id, next.next_id + entry.row_count});
    next.next_id += entry.row_count;
  }
  // Every listed file must be present, including those kept unchanged, before the manifest is
  // committed.
  for (const ChunkRef& chunk : next.chunks) {
    VLM_ASSIGN(fs::path file, chunk_file(store, chunk));
    if (!is_file(file)) return refuse(store, std::string(traits.store_word) + " chunk file is missing: " + display(file));
  }

  VLM_TRY(commit_manifest(store, current, next));
  return next;
}

Result<StoreManifest> swap_store_chunks(Store& store, const std::vector<std::pair<std::string, std::string>>& swaps) {
  const StoreTraits& traits = *store.traits;
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(store.dir));
  VLM_ASSIGN(StoreManifest current, load_store_manifest(traits, store.dir));
  StoreManifest next = current;
  // Pairs are applied in order to next, so a later pair finds a path that an earlier pair put in
  // place. Identifiers and row counts are never touched.
  for (const auto& swap : swaps) {
    const std::string& old_path = swap.first;
    const std::string& new_path = swap.second;
    // Only the first entry with the old path is renamed.
    auto listed = std::find_if(next.chunks.begin(), next.chunks.end(),
                               [&old_path](const ChunkRef& chunk) { return chunk.path == old_path; });
    if (listed == next.chunks.end()) {
      return refuse(store, std::string(traits.store_word) + " manifest no longer lists the chunks to replace, from " +
                               quote_name(old_path));
    }
    listed->path = new_path;
    VLM_ASSIGN(fs::path file, chunk_file(store, *listed));
    // Only the renamed entry's file is checked here; the other entries are not checked.
    if (!is_file(file)) return refuse(store, std::string(traits.store_word) + " chunk file is missing: " + display(file));
  }
  VLM_TRY(commit_manifest(store, current, next));
  return next;
}

}  // namespace velmora
