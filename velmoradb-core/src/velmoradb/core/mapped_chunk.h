// Chunks read through a memory map of their file. A chunk stored as is ("none") hands out its
// stream as a slice of the mapping, so the batches decoded from it point into the file's pages
// and the mapping lives as long as any buffer over it; a compressed chunk is decoded into
// memory as every other reader decodes it, and a file of a few pages is read whole with one
// read, which costs less than mapping it.
//
//   map_chunk_ipc_stream    one chunk's checked stream, over its mapping where it can be
//   read_chunk_batches      one chunk's batches: projected, at a snapshot, uncopied where visible
//   read_store_batches      every chunk's batches, under one schema
//
// The checks are those of read_checked_chunk_into: the chunk's checksum file when it has one,
// else the stream decoded and validated in full with the footer's counts; the segment's
// structure either way. Buffers of a stream that lie off their type's alignment are copied by
// the stream reader, never read where they lie.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {

// A chunk's stream, and whether its bytes were vouched for by the chunk's checksum file (else
// the footer's counts are still to be compared with what the stream decodes to).
struct ChunkStream {
  std::shared_ptr<arrow::Buffer> bytes;
  bool checksummed = false;
  std::uint64_t row_count = 0;    // the footer's
  std::uint64_t batch_count = 0;  // the footer's
};

// The stream of one chunk with every check but the decode: the caller decodes it (and, when
// not checksummed, compares the counts). A regular file stored as is comes back as a slice of
// its mapping; anything else as read_chunk_ipc_stream reads it.
Result<ChunkStream> map_chunk_ipc_stream(const Store& store, const ChunkRef& chunk);

// One chunk's batches, decoded from map_chunk_ipc_stream and validated in full: only the
// top-level `columns` (in the order named; absent: every column), only the rows visible at
// `snapshot_lsn` (absent: every row). A batch visible whole is the decoded batch itself; a
// column named that the chunk lacks is VLM-7001 "{word} store '{name}' has no column '{c}'".
// Batches left with no rows are dropped.
struct ChunkBatches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};
Result<ChunkBatches> read_chunk_batches(const Store& store, const ChunkRef& chunk,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::optional<std::uint64_t> snapshot_lsn);

// Every chunk's batches at `snapshot_lsn` (absent: every row), in manifest order, each chunk
// read as read_chunk_batches reads it: a damaged chunk fails the whole read. Chunks whose
// schemas differ only in nullability or metadata (which appends do not compare) come under
// their fields made nullable, without metadata; any other difference is VLM-7001 "column
// segment schema drift while scanning store". The batches are those stored, unless
// `join_small`: then runs of small batches (a store of many small appends) are joined into one
// batch each, a copy of few bytes, and larger batches pass as decoded. Nothing for a store
// without chunks.
// `columns`, when given, are the only ones decoded, in that order (as read_chunk_batches).
Result<std::optional<ChunkBatches>> read_store_batches(
    const Store& store, std::optional<std::uint64_t> snapshot_lsn, bool join_small = false,
    const std::optional<std::vector<std::string>>& columns = std::nullopt);

}  // namespace velmora
