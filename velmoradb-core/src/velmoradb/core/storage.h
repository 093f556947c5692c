// Node and edge stores inside a bundle. A store is a directory nodes/{local name}/ or
// edges/{local name}/ with a JSON manifest and one column segment per appended batch (a chunk).
// Node and edge stores are twins: every operation is written once and parameterised by a
// StoreTraits record (directory, key names, codes, kind words).
//
//   open_node_store / open_edge_store        open or create, with name and IRI checks
//   append_*_batch_ipc_stream                one chunk per append, identifiers and versions added
//   scan_*_store_ipc_streams                 stored bytes, or re-encoded at a snapshot
//   scan_*_store_summary                     chunks, batches, rows and column names
//   list_*_stores                            local names present, sorted bytewise
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/bundle.h"
#include "velmoradb/core/column.h"
#include "velmoradb/core/error.h"

namespace velmora {

struct StoreTraits {
  const char* directory;         // "nodes" / "edges"
  const char* iri_key;           // "class_iri" / "property_iri"
  const char* kind;              // "class" / "property" (local-name and not-found messages)
  const char* store_word;        // "node" / "edge"
  const char* batch_kind;        // "node batch" / "edge batch"
  const char* id_column;         // "nid" / "eid"
  const char* id_article;        // "a" / "an": "must not include an 'eid' column"
  const char* next_key;          // "next_nid" / "next_eid"
  const char* start_key;         // "start_nid" / "start_eid"
  const char* end_key;           // "end_nid" / "end_eid"
  const char* manifest_record;   // record names in JSON errors
  const char* chunk_record;
  const char* name_code;
  const char* append_code;
  const char* missing_code;
  const char* mismatch_code;
  bool is_edge;
};

extern const StoreTraits kNodeStoreTraits;
extern const StoreTraits kEdgeStoreTraits;

inline constexpr std::string_view kStoreManifestFileName = "_manifest.json";
inline constexpr std::string_view kChunksDirectory = "chunks";
inline constexpr std::string_view kCreatedLsnColumn = "_created_lsn";
inline constexpr std::string_view kDeletedLsnColumn = "_deleted_lsn";

// One chunk of a store: identifiers [start, end) held in the segment at `path` (relative to
// the store directory, forward slashes).
struct ChunkRef {
  std::string path;
  std::uint64_t row_count = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
using NodeChunkRef = ChunkRef;
using EdgeChunkRef = ChunkRef;

// The union of both manifests; the traits decide which keys are written and read
// (node: `schema`; edge: `src_class_iri`, `dst_class_iri`).
struct StoreManifest {
  std::string iri;
  std::string local_name;
  std::string schema;
  std::optional<std::string> src_class_iri;
  std::optional<std::string> dst_class_iri;
  std::uint64_t next_id = 0;
  std::vector<ChunkRef> chunks;
};
using NodeStoreManifest = StoreManifest;
using EdgeStoreManifest = StoreManifest;

struct Store {
  const StoreTraits* traits;
  fs::path dir;
  StoreManifest manifest;
};
using NodeStore = Store;
using EdgeStore = Store;

struct AppendResult {
  std::string path;
  std::uint64_t row_count = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct StoreSummary {
  std::vector<std::string> field_names;
  std::uint64_t chunk_count = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t row_count = 0;
};

struct IpcBatchInput {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::uint64_t total_rows = 0;
};

// Names and manifests.
Status assert_local_name(std::string_view local_name, const char* error_code, const char* kind);
Result<Store> open_store(const StoreTraits& traits, const Bundle& bundle, std::string_view iri,
                         std::string_view local_name, const std::optional<std::string>& src_class_iri,
                         const std::optional<std::string>& dst_class_iri, bool create);
// The bundle at `bundle_path` opened and checked, then its store: what every store function of
// the Python modules starts with (no endpoint classes: an edge store created so has none).
Result<Store> open_store_at(const StoreTraits& traits, std::string_view bundle_path, std::string_view iri,
                            std::string_view local_name, bool create);
Result<NodeStore> open_node_store(const Bundle& bundle, std::string_view class_iri, std::string_view local_name,
                                  bool create);
Result<EdgeStore> open_edge_store(const Bundle& bundle, std::string_view property_iri, std::string_view local_name,
                                  const std::optional<std::string>& src_class_iri,
                                  const std::optional<std::string>& dst_class_iri, bool create);
Result<StoreManifest> load_store_manifest(const StoreTraits& traits, const fs::path& dir);
Status save_store_manifest(const StoreTraits& traits, const fs::path& dir, const StoreManifest& manifest);
// The manifest written to its temporary file, not yet in place (save = prepare + commit).
Result<AtomicFile> prepare_store_manifest(const StoreTraits& traits, const fs::path& dir, const StoreManifest& manifest);
Result<std::vector<std::string>> list_store_dirs(const fs::path& path);
Result<std::vector<std::string>> list_node_stores(const Bundle& bundle);
Result<std::vector<std::string>> list_edge_stores(const Bundle& bundle);
Result<std::string> schema_to_manifest_json(const arrow::FieldVector& fields);

// Under the store's lock, with `listed` the manifest in place: removes the chunk file (and its
// checksum file) that an append interrupted before its manifest rename left, which only the
// temporary manifest vouches for. Whatever writes that temporary manifest next calls it first:
// once overwritten, nothing would tell the file from rows a lost manifest once listed, and the
// next append would refuse its name.
Status remove_interrupted_append_chunk(const Store& store, const StoreManifest& listed);

// The file of a chunk. A manifest is outside input: a path that is absolute or climbs out
// of the store directory is refused (VLM-7001) instead of being read.
Result<fs::path> chunk_file(const Store& store, const ChunkRef& chunk);

// Every chunk the engine writes has a checksum file beside it ("{chunk}.crc", a
// SegmentChecksum), in place before the manifest that lists the chunk. Its path, and what it
// holds: nothing for a chunk without one (written by hand, or by an older engine).
fs::path chunk_checksum_file(const fs::path& chunk_file);
Result<std::optional<SegmentChecksum>> load_chunk_checksum(const fs::path& chunk_file);

// Who decodes a chunk's stream once it is read: a caller that hands the bytes on as they are
// (to Python), or one that decodes every batch itself with the engine's checks.
enum class ChunkUse { kHandedOver, kDecodedByCaller };

// The stream of one chunk landing in memory from `allocate`, never handed over unchecked: a
// chunk with a checksum file must match it (VLM-7001), one without is decoded and validated in
// full first, unless its caller does that itself.
Status read_checked_chunk_into(const Store& store, const ChunkRef& chunk, const StreamAllocator& allocate,
                               ChunkUse use = ChunkUse::kHandedOver);

// The stream of one chunk, read and checked as read_checked_chunk_into, into an Arrow buffer.
Result<std::shared_ptr<arrow::Buffer>> read_chunk_ipc_stream(const Store& store, const ChunkRef& chunk,
                                                             ChunkUse use = ChunkUse::kHandedOver);

// Append.
Result<IpcBatchInput> read_ipc_batches(std::string_view bytes);
// With a token (see append_tokens.h), an append the store has already committed under that
// token answers with the range it was given then and writes nothing.
Result<AppendResult> append_batch_ipc_stream(Store& store, std::string_view ipc_stream, std::uint64_t created_lsn,
                                             std::optional<std::string_view> token = std::nullopt);
// The append itself, over batches already decoded and checked as outside input (by
// read_ipc_batches, or check_outside_batch and check_schema_text for batches that came through
// the C data interface). It holds the store's lock from reading the current manifest to putting
// the new one in place, so that appends from any number of threads and processes each get their
// own chunk and identifiers; it never replaces a chunk file the manifest does not list, unless
// an interrupted append left it.
//
// `check` runs under that lock against the manifest in place, before anything is written: a
// refusal from it leaves the store as it was (keys unique among live rows, endpoints present).
using AppendCheck = std::function<Status(const Store& store, const IpcBatchInput& input)>;
Result<AppendResult> append_batches(Store& store, const IpcBatchInput& input, std::uint64_t created_lsn,
                                    std::optional<std::string_view> token = std::nullopt,
                                    const AppendCheck& check = {});
Result<AppendResult> append_node_batch_ipc_stream(NodeStore& store, std::string_view ipc_stream,
                                                  std::uint64_t created_lsn);
Result<AppendResult> append_edge_batch_ipc_stream(EdgeStore& store, std::string_view ipc_stream,
                                                  std::uint64_t created_lsn);
Result<std::shared_ptr<arrow::Buffer>> record_batches_to_ipc_stream(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
// The layout of every stored row: the identifier, the appended columns `fields`, then the
// version columns.
std::shared_ptr<arrow::Schema> stored_row_schema(const StoreTraits& traits, const arrow::FieldVector& fields);
// What is known of a store without chunks: the columns every row of it has (an edge's endpoints
// included).
std::shared_ptr<arrow::Schema> empty_store_schema(const StoreTraits& traits);
// The schema of the store's first chunk, or nullptr when it has none.
Result<std::shared_ptr<arrow::Schema>> first_chunk_schema(const Store& store);
std::shared_ptr<arrow::Schema> schema_without_field(const arrow::Schema& schema, std::string_view name);
Status ensure_public_schema_compatible(const arrow::FieldVector& expected_fields, const arrow::Schema& input_schema,
                                       const char* error_code, const char* kind);

// Scan, visibility and summary.
// `declared_nulls`: also refuse a null a row reaches in a field declared not nullable.
Result<std::shared_ptr<arrow::Buffer>> filter_ipc_stream_visible(std::shared_ptr<arrow::Buffer> ipc_stream,
                                                                 std::uint64_t snapshot_lsn,
                                                                 bool declared_nulls = false);
// The visible rows of one batch; batches without `_created_lsn` pass whole.
Result<std::shared_ptr<arrow::RecordBatch>> filter_batch_visible(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                 std::uint64_t snapshot_lsn);
// The batch as read at `snapshot_lsn`: a `_deleted_lsn` past the snapshot (a delete committed
// later, or still open) is null, since the row was not deleted then. The batch itself when no
// value is past it.
Result<std::shared_ptr<arrow::RecordBatch>> hide_later_deletes(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                               std::uint64_t snapshot_lsn);
// Receives the streams of a scan in manifest order.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Memory for a stored stream of `size` bytes, read into it straight from the chunk file;
  // nullptr when it cannot be had.
  virtual std::uint8_t* allocate(std::size_t size) = 0;
  // A stream the engine encoded itself (scans at a snapshot).
  virtual Status take(std::shared_ptr<arrow::Buffer> stream) = 0;
};

// One stream per chunk: the stored bytes exactly, or re-encoded with only the rows visible at
// `snapshot_lsn`. The first error ends the scan.
Status scan_store_ipc_streams_into(const Store& store, std::optional<std::uint64_t> snapshot_lsn, StreamSink& sink);
Result<std::vector<std::shared_ptr<arrow::Buffer>>> scan_store_ipc_streams(const Store& store,
                                                                           std::optional<std::uint64_t> snapshot_lsn);
Result<StoreSummary> scan_store_summary(const Store& store);

}  // namespace velmora
