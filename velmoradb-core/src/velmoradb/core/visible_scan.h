// Scans at a snapshot that hand over a chunk's stored bytes whenever every row of it is
// visible, and re-encode only chunks with rows to leave out (created later, or deleted). The
// package reads at its clock by default, where most chunks are whole; the engine module's own
// scan at a snapshot re-encodes every chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"

namespace velmora {

// True when every row of the stream is visible at `snapshot_lsn`, read from the version
// columns alone (a stream without `_created_lsn` is visible whole).
Result<bool> stream_wholly_visible(const std::shared_ptr<arrow::Buffer>& ipc_stream, std::uint64_t snapshot_lsn);

// One stream per chunk in manifest order, each checked as a scan checks it: the stored bytes,
// or the visible rows re-encoded.
Result<std::vector<std::shared_ptr<arrow::Buffer>>> scan_store_visible(const Store& store, std::uint64_t snapshot_lsn);

// The visible rows as batches (those visible whole as decoded from the stored bytes, without a
// copy), under the first chunk's schema; nothing when chunks differ in schema (nullability or
// metadata appends do not compare), for the caller to take the streams instead.
struct VisibleBatches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};
Result<std::optional<VisibleBatches>> scan_store_visible_batches(const Store& store, std::uint64_t snapshot_lsn);

}  // namespace velmora
