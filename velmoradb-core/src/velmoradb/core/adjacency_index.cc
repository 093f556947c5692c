/*
 * Builds, stores, checks and loads the two-direction adjacency index of an edge store. Edges are
 * read from the store's chunks in eid order, grouped by source and by destination with a counting
 * sort into offset, neighbour and eid arrays, and written as one sealed file whose every size and
 * array is checked on decode. load_store_adjacency uses the stored file when its coverage matches
 * the manifest. It adds newer chunks as a sorted tail when they are few, and otherwise rebuilds
 * the index and stores it again. cached_store_adjacency puts a process-wide cache, keyed by store
 * directory and coverage, in front of that load.
 */
#include "velmoradb/core/adjacency_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/index_cache.h"
#include "velmoradb/core/io.h"

namespace velmora {

// The arrays are written and read as raw copies of host uint64 values in put_array and take_array,
// so the file's byte order matches the host's only on little-endian machines.
static_assert(std::endian::native == std::endian::little, "adjacency index files are little-endian");

namespace {

// Written as the first fixed field; decode refuses any other value.
constexpr std::uint32_t kAdjacencyFormat = 1;
constexpr std::size_t kFixedOffset = kHeaderSize;
constexpr std::size_t kFixedLength = 64;
// The fixed fields follow the common header, the arrays follow the fixed fields, and the seal
// checksum ends the file.
constexpr std::size_t kArraysOffset = kFixedOffset + kFixedLength;
constexpr std::size_t kChecksumSize = kSealChecksumSize;
// A tail larger than this share of the indexed edges makes a rebuild pay.
constexpr std::uint64_t kTailRebuildDivisor = 8;

// Every decode failure goes through here, so each carries code kCsrRead and the same prefix.
VelmoraError unreadable(std::string message) {
  return make_error(code::kCsrRead, "adjacency index unreadable: " + std::move(message));
}

// Folds bytes into a running hash by xoring each byte in and then multiplying; callers chain
// calls, starting from the seed set in adjacency_coverage.
std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Hashes a number as its eight little-endian bytes, so the result does not depend on host order.
// Callers hash a string's length before its bytes, so "ab" then "c" feeds different bytes than "a"
// then "bc".
std::uint64_t fnv1a_u64(std::uint64_t hash, std::uint64_t value) {
  std::uint8_t bytes[8];
  put_u64_le(bytes, value);
  return fnv1a(hash, bytes, sizeof bytes);
}

// The edges of some chunks in eid order; edges with a null endpoint are left out.
struct EdgeList {
  // Parallel arrays: entry i of each is one edge.
  std::vector<std::uint64_t> src, dst, eid;
};

// Appends the kept edges of one chunk to `edges`, checking that the rows fill the eid places
// chunk.start to chunk.end, one place per row.
Status read_chunk_edges(const Store& store, const ChunkRef& chunk, EdgeList& edges) {
  VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stream, read_chunk_ipc_stream(store, chunk));
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open_fields(std::move(stream), {"src", "dst", "eid"}));
  const arrow::Schema& schema = *reader.schema();
  const int src_index = first_field_index(schema, "src");
  const int dst_index = first_field_index(schema, "dst");
  const int eid_index = first_field_index(schema, "eid");
  // The static casts below assume UInt64 arrays, so all three columns must exist with that type.
  for (const int index : {src_index, dst_index, eid_index}) {
    if (index < 0 || schema.field(index)->type()->id() != arrow::Type::UINT64) {
      return make_error(code::kArrow, "edge store chunk lacks UInt64 'src', 'dst' and 'eid' columns: " +
                                          quote_name(chunk.path));
    }
  }
  // The eid place of the current row; it also counts rows, so after the loop it must equal
  // chunk.end.
  std::uint64_t next_eid = chunk.start;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) break;
    const auto& src = static_cast<const arrow::UInt64Array&>(*batch->column(src_index));
    const auto& dst = static_cast<const arrow::UInt64Array&>(*batch->column(dst_index));
    const auto& eid = static_cast<const arrow::UInt64Array&>(*batch->column(eid_index));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      // Edge ids rise without gaps through a store's chunks: anything else is not a chunk the
      // engine wrote, and its eids cannot be trusted as positions. The one exception is an
      // older version of an updated edge, kept at a fresh place past the edges of its time and
      // naming an earlier edge: its endpoints are those of the edge indexed at its own place.
      // Compaction may merge that place into the chunk of the edge it names, so the test is
      // against the place, not the chunk's start.
      const bool older_version = eid.IsValid(i) && eid.Value(i) < next_eid && next_eid < chunk.end;
      // Example: a chunk [10, 13) with rows 10, 11, 7 reaches the third row with next_eid 12;
      // because 7 < 12 < 13, that row is an older version. Rows 10 then 12 fail at the second row,
      // as do a null eid and any row once next_eid reaches 13.
      if (!older_version && (!eid.IsValid(i) || eid.Value(i) != next_eid || next_eid >= chunk.end)) {
        return make_error(code::kArrow, "edge store chunk holds eids out of order: " + quote_name(chunk.path));
      }
      // Advances for skipped rows too, since each row takes up one place either way.
      ++next_eid;
      // Older versions and edges with a null endpoint use up their place but are not kept.
      if (older_version || src.IsNull(i) || dst.IsNull(i)) continue;
      edges.src.push_back(src.Value(i));
      edges.dst.push_back(dst.Value(i));
      edges.eid.push_back(eid.Value(i));
    }
  }
  // Too few rows leave next_eid short of chunk.end; too many already failed in the loop on
  // next_eid >= chunk.end.
  if (next_eid != chunk.end) {
    return make_error(code::kArrow, "edge store chunk holds fewer rows than its manifest lists: " + quote_name(chunk.path));
  }
  return Status::ok();
}

Result<EdgeList> read_edges(const Store& store, std::size_t first_chunk, std::size_t end_chunk) {
  EdgeList edges;
  std::uint64_t rows = 0;
  // Reserves for the manifest's listed row counts; skipped rows only leave the reservation larger
  // than needed.
  for (std::size_t i = first_chunk; i < end_chunk; ++i) rows += store.manifest.chunks[i].row_count;
  edges.src.reserve(rows);
  edges.dst.reserve(rows);
  edges.eid.reserve(rows);
  for (std::size_t i = first_chunk; i < end_chunk; ++i) VLM_TRY(read_chunk_edges(store, store.manifest.chunks[i], edges));
  return edges;
}

// Ids are dense positions, so the count is the largest id plus one; an empty list gives zero
// vertices.
std::uint64_t vertex_count(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return 0;
  return *std::max_element(ids.begin(), ids.end()) + 1;
}

Status check_vertex_count(const Store& store, std::uint64_t vertices, std::uint64_t edges, const char* side) {
  // The message names the largest id found (vertices - 1) against the limit for this edge count;
  // `side` says which end it is.
  if (vertices <= max_adjacency_vertices(edges)) return Status::ok();
  return make_error(code::kQueryLimit, "adjacency index of edge store " + quote_name(store.manifest.local_name) + ": " +
                                           side + " ids reach " + std::to_string(vertices - 1) + ", beyond the " +
                                           std::to_string(max_adjacency_vertices(edges)) +
                                           " vertices an index of " + std::to_string(edges) + " edges may have");
}

// Groups edges by `keys` with a counting sort; edges come in eid order, so each run rises by eid.
AdjacencyDirection group_edges(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& others,
                               const std::vector<std::uint64_t>& eids, std::uint64_t num_vertices) {
  // Counting sort: each key bumps offsets[key + 1], the prefix sum makes offsets[v] the start of
  // v's run, and edges are placed in input order through per-vertex cursors. Example: keys 2, 0, 2
  // over 3 vertices give counts 0,1,0,2, then offsets 0,1,1,3. Edge 1 lands at 0, and edges 0 and
  // 2 land at 1 and 2. Every key must be below num_vertices.
  AdjacencyDirection direction;
  direction.num_vertices = num_vertices;
  direction.offsets.assign(num_vertices + 1, 0);
  for (const std::uint64_t key : keys) ++direction.offsets[key + 1];
  std::partial_sum(direction.offsets.begin(), direction.offsets.end(), direction.offsets.begin());
  direction.neighbors.resize(keys.size());
  direction.eids.resize(keys.size());
  std::vector<std::uint64_t> cursor(direction.offsets.begin(), direction.offsets.end() - 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t position = cursor[keys[i]]++;
    direction.neighbors[position] = others[i];
    direction.eids[position] = eids[i];
  }
  return direction;
}

AdjacencyTail sort_tail(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& others,
                        const std::vector<std::uint64_t>& eids) {
  // Sorts positions rather than the data, then copies all three arrays in that order so they stay
  // aligned.
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: equal keys keep their eid order.
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  AdjacencyTail tail;
  tail.keys.reserve(keys.size());
  tail.neighbors.reserve(keys.size());
  tail.eids.reserve(keys.size());
  for (const std::size_t i : order) {
    tail.keys.push_back(keys[i]);
    tail.neighbors.push_back(others[i]);
    tail.eids.push_back(eids[i]);
  }
  return tail;
}

Result<StoreAdjacency> build_adjacency(const Store& store) {
  const StoreManifest& manifest = store.manifest;
  VLM_ASSIGN(EdgeList edges, read_edges(store, 0, manifest.chunks.size()));
  // Each direction gets its own vertex count from its own side's largest id.
  const std::uint64_t out_vertices = vertex_count(edges.src);
  const std::uint64_t in_vertices = vertex_count(edges.dst);
  VLM_TRY(check_vertex_count(store, out_vertices, edges.eid.size(), "source"));
  VLM_TRY(check_vertex_count(store, in_vertices, edges.eid.size(), "destination"));
  StoreAdjacency adjacency;
  // Covers every chunk, so a later load with the same manifest finds the coverage equal.
  adjacency.coverage = adjacency_coverage(manifest, manifest.chunks.size());
  adjacency.out = group_edges(edges.src, edges.dst, edges.eid, out_vertices);
  adjacency.in = group_edges(edges.dst, edges.src, edges.eid, in_vertices);
  // Covers both id spaces, since operators size per-vertex arrays by this bound.
  adjacency.vertex_bound = std::max(out_vertices, in_vertices);
  adjacency.source = StoreAdjacency::Source::kBuilt;
  return adjacency;
}

// Stores a freshly built index. A store the process may not write (a read-only bundle) still
// answers queries: the index is then built again by the next query.
void store_adjacency(const Store& store, const StoreAdjacency& adjacency) {
  const std::string bytes = encode_adjacency_file(adjacency.coverage, adjacency.out, adjacency.in);
  Result<AtomicFile> file = AtomicFile::create(store.dir / std::string(kAdjacencyFileName), kAdjacencyFileName);
  // Failures are dropped, not reported, and the commit's status is ignored too; the caller still
  // has the built index.
  if (!file.is_ok()) return;
  if (!file.value().write(bytes).is_ok()) return;
  (void)file.value().commit();
}

// Appends the values' host bytes; an empty vector adds nothing and takes no room in the file.
void put_array(std::string& out, const std::vector<std::uint64_t>& values) {
  if (values.empty()) return;
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::uint64_t));
}

// Reads `count` values at `*cursor`, which the caller has bounded by the file's length.
std::vector<std::uint64_t> take_array(std::span<const std::uint8_t> bytes, std::size_t* cursor, std::uint64_t count) {
  // The caller must ensure that *cursor + count * 8 lies within bytes; decode does this by
  // matching the counts to the file length before any read.
  std::vector<std::uint64_t> values(count);
  if (count == 0) return values;  // no copy from an empty vector's null data
  std::memcpy(values.data(), bytes.data() + *cursor, count * sizeof(std::uint64_t));
  *cursor += count * sizeof(std::uint64_t);
  return values;
}

// Offsets from 0 rising to the edge count, neighbours inside the far side, eids below the
// covered next eid and rising within each run.
Status check_direction(const AdjacencyDirection& direction, std::uint64_t far_vertices, std::uint64_t next_eid,
                       const char* side) {
  const auto& offsets = direction.offsets;
  // Offsets must start at 0 and end at the neighbour count, so the first and last runs stay inside
  // the arrays.
  if (offsets.front() != 0 || offsets.back() != direction.neighbors.size()) {
    return unreadable(std::string(side) + " offsets do not span the edges");
  }
  // All offsets are checked before the loop below indexes by them, so no run can reach past the
  // arrays.
  for (std::uint64_t v = 0; v < direction.num_vertices; ++v) {
    if (offsets[v] > offsets[v + 1]) return unreadable(std::string(side) + " offsets fall at vertex " + std::to_string(v));
  }
  for (std::uint64_t v = 0; v < direction.num_vertices; ++v) {
    for (std::uint64_t i = offsets[v]; i < offsets[v + 1]; ++i) {
      if (direction.neighbors[i] >= far_vertices) {
        return unreadable(std::string(side) + " neighbour id out of range: " + std::to_string(direction.neighbors[i]));
      }
      // Strictly rising eids within a run also rule out the same eid twice at one vertex.
      if (direction.eids[i] >= next_eid || (i > offsets[v] && direction.eids[i] <= direction.eids[i - 1])) {
        return unreadable(std::string(side) + " edge ids out of range or order at vertex " + std::to_string(v));
      }
    }
  }
  return Status::ok();
}

}  // namespace

std::span<const std::uint64_t> AdjacencyTail::slice(const std::vector<std::uint64_t>& values,
                                                    std::uint64_t vertex) const {
  // sort_tail leaves keys sorted, so equal_range finds the vertex's run; an absent vertex gives an
  // empty span.
  const auto range = std::equal_range(keys.begin(), keys.end(), vertex);
  return {values.data() + (range.first - keys.begin()), static_cast<std::size_t>(range.second - range.first)};
}

// Hashes the store's iri and local name, then each covered chunk's path, row count, start and end,
// with each string preceded by its length. next_eid ends as the last covered chunk's end, or stays
// 0 when no chunk is covered.
AdjacencyCoverage adjacency_coverage(const StoreManifest& manifest, std::uint64_t chunk_count) {
  AdjacencyCoverage coverage;
  coverage.chunk_count = chunk_count;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The store's own names too: a file copied from a store of the same shape is not this one's.
  for (const std::string* name : {&manifest.iri, &manifest.local_name}) {
    hash = fnv1a_u64(hash, name->size());
    hash = fnv1a(hash, name->data(), name->size());
  }
  for (std::uint64_t i = 0; i < chunk_count && i < manifest.chunks.size(); ++i) {
    const ChunkRef& chunk = manifest.chunks[i];
    hash = fnv1a_u64(hash, chunk.path.size());
    hash = fnv1a(hash, chunk.path.data(), chunk.path.size());
    hash = fnv1a_u64(hash, chunk.row_count);
    hash = fnv1a_u64(hash, chunk.start);
    hash = fnv1a_u64(hash, chunk.end);
    coverage.next_eid = chunk.end;
  }
  coverage.chunks_hash = hash;
  return coverage;
}

std::string encode_adjacency_file(const AdjacencyCoverage& coverage, const AdjacencyDirection& out,
                                  const AdjacencyDirection& in) {
  std::string bytes;
  // Reserves the whole file: both offsets arrays plus four edge-length arrays (neighbours and eids
  // for each direction), at eight bytes each.
  bytes.reserve(kArraysOffset + 8 * (out.offsets.size() + in.offsets.size() + 4 * out.neighbors.size()) + kChecksumSize);
  const auto header = pack_header();
  bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
  // Zero-initialised, so the reserved u32 at byte 4 and u64 at byte 56 are written as 0, which
  // decode requires.
  std::uint8_t fixed[kFixedLength] = {};
  put_u32_le(fixed, kAdjacencyFormat);
  put_u64_le(fixed + 8, coverage.chunk_count);
  put_u64_le(fixed + 16, coverage.next_eid);
  put_u64_le(fixed + 24, coverage.chunks_hash);
  // One edge count serves both directions, since each edge appears once in each.
  put_u64_le(fixed + 32, out.neighbors.size());
  put_u64_le(fixed + 40, out.num_vertices);
  put_u64_le(fixed + 48, in.num_vertices);
  bytes.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
  for (const AdjacencyDirection* direction : {&out, &in}) {
    put_array(bytes, direction->offsets);
    put_array(bytes, direction->neighbors);
    put_array(bytes, direction->eids);
  }
  seal_with_checksum(bytes);
  return bytes;
}

Result<StoreAdjacency> decode_adjacency_file(std::span<const std::uint8_t> bytes) {
  // The shared sealed-file code checks the header, the minimum length and the checksum, and
  // returns a message naming any fault.
  if (const char* fault = sealed_file_fault(bytes, kArraysOffset + kChecksumSize)) return unreadable(fault);
  const std::size_t body_end = bytes.size() - kChecksumSize;
  const std::uint8_t* fixed = bytes.data() + kFixedOffset;
  if (get_u32_le(fixed) != kAdjacencyFormat || get_u32_le(fixed + 4) != 0 || get_u64_le(fixed + 56) != 0) {
    return unreadable("unknown format");
  }
  StoreAdjacency adjacency;
  adjacency.coverage.chunk_count = get_u64_le(fixed + 8);
  adjacency.coverage.next_eid = get_u64_le(fixed + 16);
  adjacency.coverage.chunks_hash = get_u64_le(fixed + 24);
  const std::uint64_t num_edges = get_u64_le(fixed + 32);
  const std::uint64_t out_vertices = get_u64_le(fixed + 40);
  const std::uint64_t in_vertices = get_u64_le(fixed + 48);
  // Each count is checked against the length before any sum or product of them is formed.
  const std::uint64_t words = (body_end - kArraysOffset) / 8;
  // Example: 1 out vertex, 1 in vertex and 1 edge need (1 + 1) + (1 + 1) + 4 * 1 = 8 words, or 64
  // array bytes. A vertex count equal to words is refused at once, because its offsets alone would
  // need words + 1.
  if (num_edges > words || out_vertices >= words || in_vertices >= words ||
      (body_end - kArraysOffset) % 8 != 0 || out_vertices + in_vertices + 2 + 4 * num_edges != words) {
    return unreadable("sizes do not match the file length");
  }
  // Applies the same proportion rule to the file as build_adjacency applies to the chunks.
  if (out_vertices > max_adjacency_vertices(num_edges) || in_vertices > max_adjacency_vertices(num_edges)) {
    return unreadable("vertex counts out of proportion to the edges");
  }
  std::size_t cursor = kArraysOffset;
  // Reads out and then in, in the order encode wrote them; the length check above keeps every
  // take_array inside the body.
  for (auto [direction, vertices] : {std::pair{&adjacency.out, out_vertices}, std::pair{&adjacency.in, in_vertices}}) {
    direction->num_vertices = vertices;
    direction->offsets = take_array(bytes, &cursor, vertices + 1);
    direction->neighbors = take_array(bytes, &cursor, num_edges);
    direction->eids = take_array(bytes, &cursor, num_edges);
  }
  // Out neighbours are destination ids, so the in direction's vertex count bounds them, and the
  // reverse holds for in.
  VLM_TRY(check_direction(adjacency.out, in_vertices, adjacency.coverage.next_eid, "out"));
  VLM_TRY(check_direction(adjacency.in, out_vertices, adjacency.coverage.next_eid, "in"));
  adjacency.source = StoreAdjacency::Source::kStored;
  return adjacency;
}

Result<std::shared_ptr<const StoreAdjacency>> load_store_adjacency(const Store& edge_store) {
  const StoreManifest& manifest = edge_store.manifest;
  const fs::path path = edge_store.dir / std::string(kAdjacencyFileName);
  // A reader holding an older manifest than the file's writer builds for itself and leaves the
  // newer file in place.
  bool newer_on_disk = false;
  // A file that cannot be read or decoded is not reported as an error; control falls through to a
  // rebuild.
  if (is_file(path)) {
    Result<std::string> bytes = read_whole_file(path);
    Result<StoreAdjacency> stored = bytes.is_ok() ? decode_adjacency_file(std::span<const std::uint8_t>(
                                                        reinterpret_cast<const std::uint8_t*>(bytes.value().data()),
                                                        bytes.value().size()))
                                                  : Result<StoreAdjacency>(bytes.error());
    const std::uint64_t covered = stored.is_ok() ? stored.value().coverage.chunk_count : 0;
    // A file that covers more chunks than this manifest lists was written from a newer manifest.
    newer_on_disk = stored.is_ok() && covered > manifest.chunks.size();
    // The stored coverage must equal the one computed from this manifest's first `covered` chunks:
    // same names, paths, row counts and id ranges.
    if (stored.is_ok() && covered <= manifest.chunks.size() &&
        stored.value().coverage == adjacency_coverage(manifest, covered)) {
      StoreAdjacency adjacency = std::move(stored).value();
      adjacency.vertex_bound = std::max(adjacency.out.num_vertices, adjacency.in.num_vertices);
      if (covered == manifest.chunks.size()) return std::make_shared<const StoreAdjacency>(std::move(adjacency));
      // Counts the eids past the file's coverage, so rows that will be skipped later still count
      // toward the tail.
      const std::uint64_t tail_rows = manifest.next_id - adjacency.coverage.next_eid;
      // Example: 800 indexed edges allow a tail of up to 100 eids, while a tail of 101 leads to a
      // rebuild.
      if (tail_rows <= adjacency.out.num_edges() / kTailRebuildDivisor) {
        VLM_ASSIGN(EdgeList tail, read_edges(edge_store, covered, manifest.chunks.size()));
        adjacency.vertex_bound = std::max({adjacency.out.num_vertices, adjacency.in.num_vertices,
                                           vertex_count(tail.src), vertex_count(tail.dst)});
        // Tail ids out of proportion are refused by the rebuild below, with its message.
        if (adjacency.vertex_bound > max_adjacency_vertices(adjacency.out.num_edges() + tail.eid.size())) {
          VLM_ASSIGN(StoreAdjacency built, build_adjacency(edge_store));
          store_adjacency(edge_store, built);
          return std::make_shared<const StoreAdjacency>(std::move(built));
        }
        // The tail is kept three ways: grouped by source, grouped by destination, and in eid
        // order.
        adjacency.tail_out = sort_tail(tail.src, tail.dst, tail.eid);
        adjacency.tail_in = sort_tail(tail.dst, tail.src, tail.eid);
        adjacency.tail_src = std::move(tail.src);
        adjacency.tail_dst = std::move(tail.dst);
        adjacency.tail_eid = std::move(tail.eid);
        adjacency.source = StoreAdjacency::Source::kStoredWithTail;
        return std::make_shared<const StoreAdjacency>(std::move(adjacency));
      }
    }
  }
  VLM_ASSIGN(StoreAdjacency built, build_adjacency(edge_store));
  // A newer file on disk is left in place; this reader keeps the index it built for itself.
  if (!newer_on_disk) store_adjacency(edge_store, built);
  return std::make_shared<const StoreAdjacency>(std::move(built));
}

namespace {

IndexFileCache<StoreAdjacency>& adjacency_cache() {
  // Never destroyed: a thread still in an engine call while the process exits may use it after
  // the static destructors have run.
  static auto* const cache = new IndexFileCache<StoreAdjacency>();
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const StoreAdjacency>> cached_store_adjacency(const Store& edge_store) {
  const fs::path path = edge_store.dir / std::string(kAdjacencyFileName);
  // The coverage of the whole current manifest is part of the cache key, so any new chunk misses
  // the cache and goes through load_store_adjacency.
  const AdjacencyCoverage coverage = adjacency_coverage(edge_store.manifest, edge_store.manifest.chunks.size());
  if (auto cached = adjacency_cache().find(edge_store.dir, std::nullopt, coverage, path)) return cached;
  VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, load_store_adjacency(edge_store));
  // Kept whether the index was read, extended with a tail or rebuilt, under the coverage computed
  // before the load.
  adjacency_cache().keep(edge_store.dir, std::nullopt, coverage, path, adjacency);
  return adjacency;
}

}  // namespace velmora
