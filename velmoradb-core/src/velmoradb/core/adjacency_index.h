// The adjacency index of an edge store: both directions of its edges as compressed sparse rows
// carrying edge ids, kept by the engine itself in the store directory ("_adjacency.idx").
//
//   load_store_adjacency    the index for the store's current manifest: the stored file when it
//                           covers the manifest, the file plus the newer chunks read as a tail
//                           when it covers a prefix of them, else rebuilt from the chunks' src,
//                           dst and eid columns and stored again
//   cached_store_adjacency  the same, shared across queries while nothing changed
//   encode_adjacency_file / decode_adjacency_file   the file's bytes, and every check of them
//
// A file is never trusted: its header, checksum, sizes, rising offsets, ids in range and the
// manifest state it claims to cover are all checked, and anything else is rebuilt. It is
// replaced whole through an AtomicFile, so readers never see a half-written one; two builders
// racing each put a valid file in place and the last rename wins.
//
// Source and destination ids live in their own spaces: the out direction has max(src) + 1
// vertices, the in direction max(dst) + 1. Within a vertex's run, edges rise by eid, and every
// tail edge has a larger eid than every indexed one. Edges with a null endpoint are not indexed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/storage.h"

namespace velmora {

inline constexpr std::string_view kAdjacencyFileName = "_adjacency.idx";

// One direction: for vertex v, positions [offsets[v], offsets[v + 1]) of `neighbors` (the far
// endpoints) and `eids`.
struct AdjacencyDirection {
  std::uint64_t num_vertices = 0;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> neighbors;
  std::vector<std::uint64_t> eids;

  std::uint64_t num_edges() const { return neighbors.size(); }
  // The run of `vertex`; empty for a vertex outside the direction.
  std::span<const std::uint64_t> neighbors_of(std::uint64_t vertex) const {
    if (vertex >= num_vertices) return {};
    return {neighbors.data() + offsets[vertex], offsets[vertex + 1] - offsets[vertex]};
  }
  std::span<const std::uint64_t> eids_of(std::uint64_t vertex) const {
    if (vertex >= num_vertices) return {};
    return {eids.data() + offsets[vertex], offsets[vertex + 1] - offsets[vertex]};
  }
};

// Edges not in the index, sorted by (key, eid) and found by binary search: a tail is small, and
// its ids may reach far beyond the indexed ones, so it has no dense offsets.
struct AdjacencyTail {
  std::vector<std::uint64_t> keys;  // src for tail_out, dst for tail_in
  std::vector<std::uint64_t> neighbors;
  std::vector<std::uint64_t> eids;

  std::span<const std::uint64_t> neighbors_of(std::uint64_t vertex) const { return slice(neighbors, vertex); }
  std::span<const std::uint64_t> eids_of(std::uint64_t vertex) const { return slice(eids, vertex); }

 private:
  std::span<const std::uint64_t> slice(const std::vector<std::uint64_t>& values, std::uint64_t vertex) const;
};

// The manifest state an index covers: its first `chunk_count` chunks.
struct AdjacencyCoverage {
  std::uint64_t chunk_count = 0;
  std::uint64_t next_eid = 0;     // the end eid of the last covered chunk (0 for none)
  std::uint64_t chunks_hash = 0;  // of the store's names and the covered chunks' paths, row counts, id ranges
  bool operator==(const AdjacencyCoverage&) const = default;
};

// The coverage of the first `chunk_count` chunks of `manifest`.
AdjacencyCoverage adjacency_coverage(const StoreManifest& manifest, std::uint64_t chunk_count);

struct StoreAdjacency {
  AdjacencyCoverage coverage;  // of `out` and `in`
  AdjacencyDirection out;      // by src: (dst, eid)
  AdjacencyDirection in;       // by dst: (src, eid)
  // Edges of the chunks after the covered ones, in eid order, and the same edges grouped both
  // ways (tail_out by src, tail_in by dst).
  std::vector<std::uint64_t> tail_src, tail_dst, tail_eid;
  AdjacencyTail tail_out, tail_in;
  // Every vertex id of the index and the tail is below this bound (at most
  // max_adjacency_vertices of the store's edges): operators size per-vertex arrays by it.
  std::uint64_t vertex_bound = 0;
  // How the index came to be for this load (tests and plans report it).
  enum class Source { kStored, kStoredWithTail, kBuilt };
  Source source = Source::kBuilt;
};

// The index for `edge_store` as its manifest stands (see the top of this file). A tail beyond
// an eighth of the indexed edges makes a rebuild (and a new file) pay.
Result<std::shared_ptr<const StoreAdjacency>> load_store_adjacency(const Store& edge_store);

// As load_store_adjacency, through a small process-wide cache: an index loaded before for the
// same store directory and manifest state, whose file is still the same file (device, inode,
// size, modification time), is shared instead of read and checked again.
Result<std::shared_ptr<const StoreAdjacency>> cached_store_adjacency(const Store& edge_store);

// The file layout (little-endian):
//   [0, 24)      pack_header()
//   [24, 88)     fixed fields: format u32, reserved u32 (0), chunk_count u64, next_eid u64,
//                chunks_hash u64, num_edges u64, out_vertices u64, in_vertices u64, reserved u64 (0)
//   [88, ...)    out offsets (out_vertices + 1), out neighbors, out eids (num_edges each),
//                in offsets (in_vertices + 1), in neighbors, in eids
//   [L-4, L)     CRC-32 of bytes 24 to L-4
std::string encode_adjacency_file(const AdjacencyCoverage& coverage, const AdjacencyDirection& out,
                                  const AdjacencyDirection& in);
// Every check listed above; failures are VLM-7081 naming what is wrong.
Result<StoreAdjacency> decode_adjacency_file(std::span<const std::uint8_t> bytes);

}  // namespace velmora
