/*
 * Decides, chunk by chunk, whether a snapshot scan can pass the stored Arrow IPC bytes through
 * untouched or must filter them. scan_store_visible reads each chunk's stream and asks
 * stream_wholly_visible, which decodes only the two version columns. It keeps the stored buffer
 * when every row passes and otherwise re-encodes the chunk through filter_ipc_stream_visible.
 * scan_store_visible_batches decodes every chunk in full, filters batch by batch and keeps only
 * non-empty results. It returns nullopt as soon as a chunk's schema differs from the first
 * chunk's.
 */
#include "velmoradb/core/visible_scan.h"

#include "velmoradb/core/arrow_ipc.h"

namespace velmora {

Result<bool> stream_wholly_visible(const std::shared_ptr<arrow::Buffer>& ipc_stream, std::uint64_t snapshot_lsn) {
  const std::vector<std::string> names = {std::string(kCreatedLsnColumn), std::string(kDeletedLsnColumn)};
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open_fields(ipc_stream, names));
  // Without a `_created_lsn` column the stream is treated as visible whole, and no batch is read.
  if (first_field_index(*reader.schema(), kCreatedLsnColumn) < 0) return true;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) return true;
    // The visibility filter's own rule and checks: a batch it keeps whole is visible.
    VLM_ASSIGN(BatchPtr kept, filter_batch_visible(batch, snapshot_lsn));
    // One dropped row is enough to stop reading, and the caller then re-encodes this chunk.
    if (kept->num_rows() != batch->num_rows()) return false;
  }
}

Result<std::vector<std::shared_ptr<arrow::Buffer>>> scan_store_visible(const Store& store, std::uint64_t snapshot_lsn) {
  std::vector<std::shared_ptr<arrow::Buffer>> streams;
  streams.reserve(store.manifest.chunks.size());
  for (const ChunkRef& chunk : store.manifest.chunks) {
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stored, read_chunk_ipc_stream(store, chunk, ChunkUse::kHandedOver));
    VLM_ASSIGN(bool whole, stream_wholly_visible(stored, snapshot_lsn));
    if (whole) {
      streams.push_back(std::move(stored));
      continue;
    }
    // The stored buffer is moved in because only its re-encoded visible rows are kept.
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> visible, filter_ipc_stream_visible(std::move(stored), snapshot_lsn));
    streams.push_back(std::move(visible));
  }
  return streams;
}

Result<std::optional<VisibleBatches>> scan_store_visible_batches(const Store& store, std::uint64_t snapshot_lsn) {
  VisibleBatches visible;
  for (const ChunkRef& chunk : store.manifest.chunks) {
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stored, read_chunk_ipc_stream(store, chunk, ChunkUse::kDecodedByCaller));
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(stored)));
    VLM_TRY(check_schema_text(*reader.schema()));
    if (visible.schema == nullptr) {
      visible.schema = reader.schema();
    } else if (!visible.schema->Equals(*reader.schema(), /*check_metadata=*/true)) {
      return std::optional<VisibleBatches>();
    }
    for (;;) {
      VLM_ASSIGN(BatchPtr batch, reader.next());
      if (batch == nullptr) break;
      VLM_ASSIGN(BatchPtr kept, filter_batch_visible(batch, snapshot_lsn));
      // Batches the filter empties are dropped. With no chunks at all, the result has a null
      // schema and no batches.
      if (kept->num_rows() > 0) visible.batches.push_back(std::move(kept));
    }
  }
  return std::optional<VisibleBatches>(std::move(visible));
}

}  // namespace velmora
