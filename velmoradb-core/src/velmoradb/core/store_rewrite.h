// Chunk rewrites: how deletes, updates, compaction and rollbacks change a store without ever
// rewriting a chunk file that a manifest lists. Each writes new chunk files first (a new name,
// the segment and its ".crc" beside it), then swaps the manifest entries in one rename under
// the store's lock.
//
//   write_deleted_chunk    a copy of a listed chunk with `_deleted_lsn` set for some ids
//   write_store_chunk      a new chunk file from batches the caller built (history, merges)
//   replace_store_chunks   one manifest swap: a run of chunks replaced, chunks appended
//   swap_store_chunks      one manifest swap: chunks listed under new files, ranges unchanged
//
// A file that stops being listed gets a marker beside it, "{chunk}.retired", whose mtime says
// when: vacuum removes the pair once no snapshot of interest needs it, and appends pick their
// next chunk name past marked files (they stay in place until then).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {

inline constexpr std::string_view kRetiredSuffix = ".retired";

// "{chunk file}.retired".
fs::path retired_marker_file(const fs::path& chunk_file);

// Writes the chunk listed at `index` (with path `path`, checked against the manifest) again as
// `new_relative`, with `_deleted_lsn = lsn` for every live row whose identifier is in `ids`
// (sorted ascending). Rows already deleted keep their number; every other column is carried
// over as stored. Returns how many rows were newly deleted (0: nothing is written).
Result<std::uint64_t> write_deleted_chunk(const Store& store, std::size_t index, std::string_view path,
                                          std::string_view new_relative, const std::vector<std::uint64_t>& ids,
                                          std::uint64_t lsn);

// Writes batches (the store's stored schema, identifier and version columns included) as a new
// chunk file `new_relative`; a file already there is refused.
Status write_store_chunk(const Store& store, std::string_view new_relative, std::string_view ipc_stream);

struct ChunkEntry {
  std::string path;
  std::uint64_t row_count = 0;
};

// Under the store's lock, on the manifest in place: the chunks listed as `old_paths` (a run in
// manifest order) become `replacement`, which holds the same number of rows, unless the run
// ends the manifest: then it may hold fewer, and the next identifier follows it. The chunks of
// `appended` then take fresh identifiers from the next one. Files no longer listed are marked
// retired; files listed again lose their marker.
Result<StoreManifest> replace_store_chunks(Store& store, const std::vector<std::string>& old_paths,
                                           const std::vector<ChunkEntry>& replacement,
                                           const std::vector<ChunkEntry>& appended);

// Under the store's lock, on the manifest in place: each chunk listed as the first path of a
// pair is listed as the second instead, with the same identifiers and row count.
Result<StoreManifest> swap_store_chunks(Store& store, const std::vector<std::pair<std::string, std::string>>& swaps);

}  // namespace velmora
