// Column segment files: the input is a segment file, read through every reader of the column
// area and then scanned as a node store's only chunk, with and without a snapshot.
#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>

#include "fuzz_support.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/exec.h"
#include "velmoradb/core/mapped_chunk.h"
#include "velmoradb/core/storage.h"

namespace velmora::fuzz {
namespace {

// The store whose manifest lists the input as its one chunk; nothing reads a manifest file.
const Store& scratch_store() {
  static const Store store = [] {
    Store made{&kNodeStoreTraits, scratch_dir() / "store", {}};
    made.manifest.iri = class_iri("Chunk");
    made.manifest.local_name = "Chunk";
    made.manifest.chunks.push_back(ChunkRef{"chunks/00000000.col", 0, 0, 0});
    setup(make_directories(made.dir / "chunks"), "making the chunk directory");
    return made;
  }();
  return store;
}

void run(const std::uint8_t* data, std::size_t size) {
  const Store& store = scratch_store();
  const fs::path path = store.dir / store.manifest.chunks.front().path;
  put_file(path, data, size);

  Result<ColumnSegmentInfo> info = read_column_segment_info(path);
  Result<ColumnSegmentParts> parts = read_column_segment_parts(path);
  require(info.is_ok() == parts.is_ok(), "info and parts pass the same checks");
  Result<ColumnSegmentDecoded> decoded = decode_column_segment(path);
  if (decoded.is_ok()) {
    require(info.is_ok() && decoded.value().info.payload_length == info.value().payload_length &&
                decoded.value().batches.size() == decoded.value().info.batch_count,
            "a decoded segment agrees with its info");
  }
  Result<std::shared_ptr<arrow::Schema>> schema = read_column_segment_schema(path);
  if (decoded.is_ok()) {
    require(schema.is_ok(), "a decoded segment has a schema");
    std::vector<std::string> names;
    for (const auto& field : schema.value()->fields()) names.push_back(field->name());
    require(names == decoded.value().field_names, "the schema names the decoded fields");
  }

  Result<std::string> stream = read_column_segment_ipc_stream(path);
  std::string landed;
  Status into = read_column_segment_ipc_stream_into(path, [&landed](std::size_t length) {
    landed.resize(length);
    return reinterpret_cast<std::uint8_t*>(landed.data());
  });
  if (stream.is_ok() && into.is_ok() && info.is_ok() && info.value().codec == "none") {
    require(landed == stream.value(), "a stored payload reads back the same both ways");
  }

  // What store scans and the executor's node scan make of it. The chunk has no checksum file,
  // so a scan hands over only streams that decode in full, with the footer's counts.
  Result<std::vector<std::shared_ptr<arrow::Buffer>>> stored = scan_store_ipc_streams(store, std::nullopt);
  if (stored.is_ok()) {
    require(decoded.is_ok(), "a scanned chunk decodes");
    for (const auto& stream : stored.value()) {
      Result<IpcStream> read = read_ipc_stream(stream);
      require(read.is_ok(), "a scanned stream reads back", read.is_ok() ? "" : read.error().message);
      require(read.value().total_rows == decoded.value().info.row_count, "a scanned stream has the footer's rows");
      for (const BatchPtr& batch : read.value().batches) {
        require(batch->ValidateFull().ok(), "a scanned batch is valid");
        require(!holds_declared_nulls(*batch), "a scanned batch keeps its declared nullability");
      }
    }
  }
  // The package's reader over the mapped file takes exactly the chunks the byte scan takes.
  for (const std::optional<std::uint64_t> snapshot : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
    Result<std::optional<ChunkBatches>> mapped = read_store_batches(store, snapshot);
    // At a snapshot the version columns must be readable too: that may refuse more, never less.
    require(snapshot.has_value() ? (!mapped.is_ok() || stored.is_ok()) : mapped.is_ok() == stored.is_ok(),
            "the mapped reader refuses what the byte scan refuses", mapped.is_ok() ? "" : mapped.error().message);
    if (!mapped.is_ok()) continue;
    for (const BatchPtr& batch : mapped.value()->batches) {
      require(batch->ValidateFull().ok(), "a mapped batch is valid");
      require(!holds_declared_nulls(*batch), "a mapped batch keeps its declared nullability");
    }
  }
  Result<std::vector<std::shared_ptr<arrow::Buffer>>> visible = scan_store_ipc_streams(store, 1);
  if (visible.is_ok()) {
    for (const auto& stream : visible.value()) {
      Result<IpcStream> read = read_ipc_stream(stream);
      require(read.is_ok(), "a snapshot stream reads back", read.is_ok() ? "" : read.error().message);
      check_result_stream(read.value().batches);
    }
  }
  Result<StoreSummary> summary = scan_store_summary(store);
  if (summary.is_ok()) {
    require(decoded.is_ok() && summary.value().row_count == decoded.value().info.row_count &&
                summary.value().field_names == decoded.value().field_names,
            "the summary agrees with the decoded segment");
  }
  // With a checksum file beside it: the right checksum reads a stored payload exactly (a chunk
  // the engine wrote is not decoded again), any other refuses the chunk.
  const fs::path checksum_path = chunk_checksum_file(path);
  const SegmentChecksum right{size, crc32(data, size)};
  for (const SegmentChecksum checksum : {right, SegmentChecksum{size, right.crc ^ 1u}}) {
    const auto record = checksum.encode();
    put_file(checksum_path, record.data(), record.size());
    Result<std::vector<std::shared_ptr<arrow::Buffer>>> checked = scan_store_ipc_streams(store, std::nullopt);
    if (checksum.crc != right.crc) {
      require(!checked.is_ok(), "a chunk that does not match its checksum is refused");
      require(!read_store_batches(store, std::nullopt).is_ok(), "the mapped reader refuses it too");
    } else if (checked.is_ok() && info.is_ok() && info.value().codec == "none") {
      require(stream.is_ok() && checked.value().size() == 1 && checked.value().front()->ToString() == stream.value(),
              "a chunk that matches its checksum reads as stored");
    }
  }
  std::error_code ignored;
  fs::remove(checksum_path, ignored);

  for (const std::optional<std::uint64_t> snapshot : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
    NodeScanOperator scan(store);
    ExecCtx ctx{snapshot};
    Result<std::vector<BatchPtr>> batches = execute_to_batches(scan, ctx);
    if (batches.is_ok()) check_result_stream(batches.value());
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    velmora::fuzz::run(data, size);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
