// Adjacency files (compressed sparse row or column) and the traversals over them.
//
//   CsrFile / CsrView     an adjacency record that owns its arrays / a view of one
//   write_csr             validates, writes "<name>.tmp" and renames it over the target
//   read_csr              reads (never maps), checks, validates: a file that shrinks meanwhile
//                         is a short read, reported as truncated
//   map_csr               the same checks over a guarded mapping that it keeps, handing out a
//                         view instead of copies; open_csr adds check_csr_runs, so that its
//                         view is a whole valid graph
//   build_csr_arrays      groups an edge list by source (CSR); build_csc_arrays by destination
//   csr_neighbors_of, typed_neighbors, csr_k_hop, csr_shortest_path, csr_neighbor_sample
//   hnsw_manifest_boundary   the fixed descriptor of an external vector index
//
// A file may pass validation and still hold runs out of order or neighbour ids beyond the
// vertex count; the traversals check every run and id they use and report such a file as
// unreadable (VLM-7081) instead of reading outside the arrays.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/guarded_mapping.h"
#include "velmoradb/core/io.h"

namespace velmora {

using U64Span = std::span<const std::uint64_t>;

// Bit 0 of `flags`: the record carries edge ids.
inline constexpr std::uint32_t kCsrHasEids = 1;

// The layout of an adjacency file (little-endian):
//   [0, 24)      pack_header()
//   [24, 48)     CsrFixedFields: num_vertices u64, num_edges u64, flags u32, a reserved u32 (0)
//   [48, ...)    offsets (num_vertices + 1), neighbors (num_edges), eids (num_edges, when flagged)
//   [L-4, L)     CRC-32 of bytes 24 to L-4
struct CsrFixedFields {
  static constexpr std::size_t kOffset = 24;
  static constexpr std::size_t kEncodedLength = 24;
  std::uint64_t num_vertices = 0;
  std::uint64_t num_edges = 0;
  std::uint32_t flags = 0;

  void encode_to(std::uint8_t* out) const;
  static CsrFixedFields decode_from(const std::uint8_t* in);
};
inline constexpr std::uint64_t kCsrArraysOffset = CsrFixedFields::kOffset + CsrFixedFields::kEncodedLength;
inline constexpr std::uint64_t kCsrChecksumSize = 4;
// The smallest length that holds the fixed fields and the checksum.
inline constexpr std::uint64_t kMinCsrSize = kCsrArraysOffset + kCsrChecksumSize;

struct CsrFile;

// Borrowed arrays of an adjacency record, from a CsrFile or from a mapped file.
struct CsrView {
  std::uint64_t num_vertices = 0;
  std::uint64_t num_edges = 0;
  std::uint32_t flags = 0;
  U64Span offsets;
  U64Span neighbors;
  std::optional<U64Span> eids;

  CsrView() = default;
  CsrView(const CsrFile& csr);  // NOLINT: a record is usable wherever a view is
};

struct CsrFile {
  std::uint64_t num_vertices = 0;
  std::uint64_t num_edges = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> neighbors;
  std::optional<std::vector<std::uint64_t>> eids;

  bool operator==(const CsrFile&) const = default;
};

// An adjacency file held mapped; `view` points into the mapping. Another process may still
// truncate or rewrite the file: whoever reads the view checks `mapping.changed()` afterwards
// (check_csr_unchanged) and checks every run and id it uses, as the traversals do.
struct MappedCsr {
  GuardedMapping mapping;
  CsrView view;
};

Status validate_csr(const CsrView& csr);
// What the traversals check as they go, once over the whole record: every run in order and
// inside the arrays ("CSR offsets are inconsistent at vertex: {v}"), every neighbour id below
// num_vertices ("CSR neighbor id is outside num_vertices: {id}"), both VLM-7081.
Status check_csr_runs(const CsrView& csr);
Result<std::string> write_csr(const std::string& path, const CsrView& csr);
// Every check of the reader, then validation; the arrays stay in the mapping.
Result<MappedCsr> map_csr(const std::string& path);
// As map_csr, then check_csr_runs.
Result<MappedCsr> open_csr(const std::string& path);
// VLM-7081 "CSR file changed while mapped: {path}" once a read of the mapping found the file
// shrunk (the mapping then reads as zeros).
Status check_csr_unchanged(const MappedCsr& mapped, const std::string& path);
// The record, read with pread into arrays of its own; the file is closed before returning.
Result<CsrFile> read_csr(const std::string& path);

// Decodes `count` little-endian u64 values at `*cursor` of `bytes` (whose checksum starts at
// bytes.size() - 4) and advances the cursor. The result points into `bytes`, which must be
// 8-byte aligned (a mapping is), with the cursor at a multiple of 8.
Result<U64Span> read_u64_vec(std::span<const std::uint8_t> bytes, std::uint64_t* cursor,
                             std::uint64_t count, const std::string& path);

// Places edges into the runs of `offsets` (the run starts, counted beforehand from the same
// edges), stably: add() takes the edges in any number of pieces, in order, and finish() puts each
// run in order once all are in. Both answer false, having written only inside the arrays, when an
// edge does not fit the counted runs (the edges differ from those counted). `eids` may be null;
// `offsets` must outlive the placer.
class EdgePlacer {
 public:
  EdgePlacer(const std::vector<std::uint64_t>& offsets, std::uint64_t* neighbors, std::uint64_t* eids);
  bool add(U64Span keys, U64Span others, std::optional<U64Span> eids);
  bool finish();

 private:
  const std::vector<std::uint64_t>& offsets_;
  std::uint64_t* neighbors_;
  std::uint64_t* eids_;
  int shift_ = 0;                                // vertices per bucket: 1 << shift_
  std::vector<std::uint64_t> cursors_;           // each bucket's next free position
  std::vector<std::uint64_t> bucket_ends_;       // and the end of its region
  std::unique_ptr<std::uint32_t[]> local_keys_;  // each placed edge's vertex within its bucket
};

// The most vertices an adjacency of `num_edges` edges may have: 2^24, or 16 per edge beyond
// that. Ids far beyond the edge count would make offsets arrays (8 bytes a vertex) out of all
// proportion to the edges; every builder and the stores' own adjacency refuse them.
std::uint64_t max_adjacency_vertices(std::uint64_t num_edges);
// VLM-7080 naming both numbers and the bound when `num_vertices` passes it.
Status check_adjacency_vertices(std::uint64_t num_vertices, std::uint64_t num_edges);

// Allocation failures (including a num_vertices whose offsets cannot exist) throw std::bad_alloc;
// callers that size from an argument check it with check_adjacency_vertices first.
Result<CsrFile> build_csr_arrays(U64Span src, U64Span dst, std::uint64_t num_vertices,
                                 std::optional<U64Span> eids);
Result<CsrFile> build_csc_arrays(U64Span src, U64Span dst, std::uint64_t num_vertices,
                                 std::optional<U64Span> eids);

struct CsrNeighbors {
  std::uint64_t vertex = 0;
  std::vector<std::uint64_t> neighbors;
  std::optional<std::vector<std::uint64_t>> eids;
};

// The label travels with a view; the caller keeps the viewed record or mapping alive.
struct TypedAdjacency {
  std::string edge_type;
  CsrView csr;
};

// Borrows its label from the TypedAdjacency it came from.
struct TypedNeighbor {
  std::string_view edge_type;
  std::uint64_t dst = 0;
  std::optional<std::uint64_t> eid;
};

struct GraphPath {
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> eids;  // empty when the file has no edge ids
  bool operator==(const GraphPath&) const = default;
};

struct KHopRow {
  std::uint64_t seed = 0;
  std::uint64_t node = 0;
  std::uint32_t depth = 0;
  GraphPath path;
};

struct SampleRow {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::optional<std::uint64_t> eid;
};

// Where the run of `vertex` lies in the neighbour (and edge id) array, with the checks and
// messages of every traversal: a vertex at or past num_vertices (VLM-7083), a run out of order
// or past the arrays (VLM-7081).
struct CsrRun {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
Result<CsrRun> csr_run_of(const CsrView& csr, std::uint64_t vertex);
Result<CsrNeighbors> csr_neighbors_of(const CsrView& csr, std::uint64_t vertex);
TypedAdjacency typed_adjacency(std::string edge_type, const CsrView& csr);
Result<std::vector<TypedNeighbor>> typed_neighbors(const TypedAdjacency& adjacency, std::uint64_t vertex);
Result<std::vector<KHopRow>> csr_k_hop(const CsrView& csr, U64Span seeds, std::uint32_t min_depth,
                                       std::uint32_t max_depth);
Result<std::optional<GraphPath>> csr_shortest_path(const CsrView& csr, std::uint64_t source,
                                                   std::uint64_t target, std::uint32_t max_depth);
Result<std::vector<SampleRow>> csr_neighbor_sample(const CsrView& csr, U64Span seeds,
                                                   std::optional<std::uint64_t> fanout, bool replace);

// Keys "index_name", "storage_boundary" ("manifest-only") and "vector_column".
std::map<std::string, std::string> hnsw_manifest_boundary(const std::string& index_name,
                                                          const std::string& vector_column);

}  // namespace velmora
