#include "velmoradb/core/store_graph.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/io.h"

namespace velmora {

CsrFile adjacency_to_csr(const StoreAdjacency& adjacency, bool out) {
  const AdjacencyDirection& indexed = out ? adjacency.out : adjacency.in;
  const AdjacencyTail& tail = out ? adjacency.tail_out : adjacency.tail_in;
  const std::uint64_t vertices = std::max(adjacency.vertex_bound, indexed.num_vertices);
  CsrFile csr;
  csr.num_vertices = vertices;
  csr.num_edges = indexed.num_edges() + tail.keys.size();
  csr.flags = 1;
  csr.offsets.assign(vertices + 1, 0);
  for (std::uint64_t v = 0; v < indexed.num_vertices; ++v) csr.offsets[v + 1] = indexed.offsets[v + 1] - indexed.offsets[v];
  for (const std::uint64_t key : tail.keys) ++csr.offsets[key + 1];
  for (std::uint64_t v = 0; v < vertices; ++v) csr.offsets[v + 1] += csr.offsets[v];
  csr.neighbors.resize(csr.num_edges);
  csr.eids.emplace(csr.num_edges);
  std::vector<std::uint64_t>& eids = *csr.eids;
  // Runs are copied whole: the indexed run first, then the tail's (whose edge ids are larger).
  std::size_t t = 0;
  for (std::uint64_t v = 0; v < vertices; ++v) {
    std::uint64_t at = csr.offsets[v];
    if (v < indexed.num_vertices) {
      const std::uint64_t begin = indexed.offsets[v];
      const std::uint64_t count = indexed.offsets[v + 1] - begin;
      std::copy_n(indexed.neighbors.begin() + static_cast<std::ptrdiff_t>(begin), count,
                  csr.neighbors.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy_n(indexed.eids.begin() + static_cast<std::ptrdiff_t>(begin), count,
                  eids.begin() + static_cast<std::ptrdiff_t>(at));
      at += count;
    }
    for (; t < tail.keys.size() && tail.keys[t] == v; ++t, ++at) {
      csr.neighbors[at] = tail.neighbors[t];
      eids[at] = tail.eids[t];
    }
  }
  return csr;
}

namespace {

// "_graph_{out|in}_{chunks}_{hash}_": the file of a state is this stem, then the CRC-32 the file
// ends with (8 hex digits), then ".csr", so that a file put under another state's name is told
// apart without reading it twice.
std::string file_stem(const AdjacencyCoverage& coverage, bool out) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(coverage.chunks_hash));
  return std::string("_graph_") + (out ? "out" : "in") + "_" + std::to_string(coverage.chunk_count) + "_" + hash + "_";
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

struct GraphFileName {
  std::uint64_t chunks = 0;
  std::uint64_t hash = 0;
  std::uint32_t crc = 0;
};

// The parts of a file name of this direction, when it is one.
std::optional<GraphFileName> parse_name(const std::string& name, bool out) {
  const std::string prefix = std::string("_graph_") + (out ? "out" : "in") + "_";
  if (!name.starts_with(prefix) || !name.ends_with(".csr")) return std::nullopt;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t cut = middle.find('_');
  // {chunks}_{16 hex digits}_{8 hex digits}
  if (cut == std::string::npos || cut == 0 || cut > 19 || middle.size() != cut + 1 + 16 + 1 + 8 ||
      middle[cut + 17] != '_') {
    return std::nullopt;
  }
  GraphFileName parsed;
  for (const char c : middle.substr(0, cut)) {
    if (c < '0' || c > '9' || parsed.chunks > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    parsed.chunks = parsed.chunks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto hash = parse_hex(std::string_view(middle).substr(cut + 1, 16));
  const auto crc = parse_hex(std::string_view(middle).substr(cut + 18, 8));
  if (!hash.has_value() || !crc.has_value()) return std::nullopt;
  parsed.hash = *hash;
  parsed.crc = static_cast<std::uint32_t>(*crc);
  return parsed;
}

// The file of the state `stem` names, when one is in place.
std::optional<fs::path> find_file(const fs::path& dir, const std::string& stem, bool out) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem) && parse_name(name, out).has_value() && is_file(entry.path())) return entry.path();
  }
  return std::nullopt;
}

// The edges of chunks [first, end) with both endpoints, grouped by `key` (src for out, dst for
// in), each group in eid order.
struct TailEdges {
  std::vector<std::uint64_t> keys, others, eids;
};

Result<TailEdges> read_tail(const Store& store, std::size_t first, bool out) {
  TailEdges tail;
  for (std::size_t c = first; c < store.manifest.chunks.size(); ++c) {
    const ChunkRef& chunk = store.manifest.chunks[c];
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stream, read_chunk_ipc_stream(store, chunk, ChunkUse::kDecodedByCaller));
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open_fields(std::move(stream), {"src", "dst", "eid"}));
    const arrow::Schema& schema = *reader.schema();
    const int src_at = first_field_index(schema, "src");
    const int dst_at = first_field_index(schema, "dst");
    const int eid_at = first_field_index(schema, "eid");
    for (const int at : {src_at, dst_at, eid_at}) {
      if (at < 0 || schema.field(at)->type()->id() != arrow::Type::UINT64) {
        return make_error(code::kArrow, "edge store chunk lacks UInt64 'src', 'dst' and 'eid' columns: " +
                                            quote_name(chunk.path));
      }
    }
    for (;;) {
      VLM_ASSIGN(BatchPtr batch, reader.next());
      if (batch == nullptr) break;
      const auto& src = static_cast<const arrow::UInt64Array&>(*batch->column(src_at));
      const auto& dst = static_cast<const arrow::UInt64Array&>(*batch->column(dst_at));
      const auto& eid = static_cast<const arrow::UInt64Array&>(*batch->column(eid_at));
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        if (src.IsNull(i) || dst.IsNull(i) || eid.IsNull(i)) continue;
        tail.keys.push_back(out ? src.Value(i) : dst.Value(i));
        tail.others.push_back(out ? dst.Value(i) : src.Value(i));
        tail.eids.push_back(eid.Value(i));
      }
    }
  }
  std::vector<std::size_t> order(tail.keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&tail](std::size_t a, std::size_t b) {
    return tail.keys[a] < tail.keys[b] || (tail.keys[a] == tail.keys[b] && tail.eids[a] < tail.eids[b]);
  });
  TailEdges sorted;
  for (const std::size_t i : order) {
    sorted.keys.push_back(tail.keys[i]);
    sorted.others.push_back(tail.others[i]);
    sorted.eids.push_back(tail.eids[i]);
  }
  return sorted;
}

// The file of an earlier state of the store (a prefix of its chunks, unchanged), checked whole
// as any adjacency file is, with the newer chunks' edges added to its runs; nullopt when there
// is none to build on.
std::optional<CsrFile> extend_earlier_file(const Store& store, bool out) {
  const StoreManifest& manifest = store.manifest;
  std::error_code error;
  std::optional<std::pair<fs::path, GraphFileName>> best;
  for (const auto& entry : fs::directory_iterator(store.dir, error)) {
    const auto parsed = parse_name(entry.path().filename().string(), out);
    if (!parsed.has_value() || parsed->chunks == 0 || parsed->chunks >= manifest.chunks.size()) continue;
    if (adjacency_coverage(manifest, parsed->chunks).chunks_hash != parsed->hash) continue;
    if (!best.has_value() || parsed->chunks > best->second.chunks) best = std::pair{entry.path(), *parsed};
  }
  if (!best.has_value()) return std::nullopt;
  // Checksum and lengths here; the runs are checked as they are copied, and every neighbour id
  // when the new file is opened.
  Result<MappedCsr> base = map_csr(best->first.string());
  if (!base.is_ok() || !base.value().view.eids.has_value()) return std::nullopt;
  const std::span<const std::uint8_t> mapped = base.value().mapping.bytes();
  if (mapped.size() < 4 || get_u32_le(mapped.data() + mapped.size() - 4) != best->second.crc) return std::nullopt;
  {
    const CsrView& checked = base.value().view;
    if (checked.offsets.size() != checked.num_vertices + 1 || checked.offsets[0] != 0 ||
        checked.offsets[checked.num_vertices] != checked.num_edges || checked.neighbors.size() != checked.num_edges ||
        checked.eids->size() != checked.num_edges) {
      return std::nullopt;
    }
    for (std::uint64_t v = 0; v < checked.num_vertices; ++v) {
      if (checked.offsets[v] > checked.offsets[v + 1]) return std::nullopt;
    }
  }
  Result<TailEdges> tail = read_tail(store, best->second.chunks, out);
  if (!tail.is_ok()) return std::nullopt;
  const CsrView& view = base.value().view;
  const TailEdges& edges = tail.value();
  std::uint64_t vertices = view.num_vertices;
  for (std::size_t i = 0; i < edges.keys.size(); ++i) vertices = std::max({vertices, edges.keys[i] + 1, edges.others[i] + 1});
  const std::uint64_t total = view.num_edges + edges.keys.size();
  if (vertices > max_adjacency_vertices(total)) return std::nullopt;  // the full path refuses it, with its message
  CsrFile csr;
  csr.num_vertices = vertices;
  csr.num_edges = total;
  csr.flags = 1;
  csr.offsets.assign(vertices + 1, 0);
  for (std::uint64_t v = 0; v < view.num_vertices; ++v) csr.offsets[v + 1] = view.offsets[v + 1] - view.offsets[v];
  for (const std::uint64_t key : edges.keys) ++csr.offsets[key + 1];
  for (std::uint64_t v = 0; v < vertices; ++v) csr.offsets[v + 1] += csr.offsets[v];
  csr.neighbors.resize(total);
  csr.eids.emplace(total);
  std::size_t t = 0;
  for (std::uint64_t v = 0; v < vertices; ++v) {
    std::uint64_t at = csr.offsets[v];
    if (v < view.num_vertices) {
      const std::uint64_t begin = view.offsets[v];
      const std::uint64_t count = view.offsets[v + 1] - begin;
      std::copy_n(view.neighbors.begin() + static_cast<std::ptrdiff_t>(begin), count,
                  csr.neighbors.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy_n(view.eids->begin() + static_cast<std::ptrdiff_t>(begin), count,
                  csr.eids->begin() + static_cast<std::ptrdiff_t>(at));
      at += count;
    }
    for (; t < edges.keys.size() && edges.keys[t] == v; ++t, ++at) {
      csr.neighbors[at] = edges.others[t];
      (*csr.eids)[at] = edges.eids[t];
    }
  }
  // The mapping may have been shrunk under it by another process: then its copy is not used.
  if (!check_csr_unchanged(base.value(), best->first.string()).is_ok()) return std::nullopt;
  return csr;
}

}  // namespace

Result<std::string> store_graph_file(const Store& edge_store, bool out) {
  const AdjacencyCoverage coverage = adjacency_coverage(edge_store.manifest, edge_store.manifest.chunks.size());
  const std::string stem = file_stem(coverage, out);
  if (const auto found = find_file(edge_store.dir, stem, out); found.has_value()) return found->string();
  // After appends, the file of the state before them plus the new chunks' edges; else the
  // engine's adjacency index (stored, plus its own tail).
  std::optional<CsrFile> extended = extend_earlier_file(edge_store, out);
  CsrFile csr;
  if (extended.has_value()) {
    csr = std::move(*extended);
  } else {
    VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, cached_store_adjacency(edge_store));
    csr = adjacency_to_csr(*adjacency, out);
  }
  fs::path path;
  {
    // One writer at a time: the file is written under a fixed name, then named by its checksum.
    VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(edge_store.dir));
    if (const auto found = find_file(edge_store.dir, stem, out); found.has_value()) {
      path = *found;
    } else {
      const fs::path pending = edge_store.dir / (stem + "pending");
      VLM_TRY(write_csr(pending.string(), csr).status());
      // The checksum the file ends with: its last four bytes.
      std::uint8_t trailer[4] = {};
      std::ifstream written(pending, std::ios::binary);
      written.seekg(-4, std::ios::end);
      if (!written.read(reinterpret_cast<char*>(trailer), sizeof trailer)) {
        return make_error(code::kIo, "cannot read back " + display(pending));
      }
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(get_u32_le(trailer)));
      path = edge_store.dir / (stem + crc + ".csr");
      std::error_code renamed;
      fs::rename(pending, path, renamed);
      if (renamed) return make_error(code::kIo, "cannot rename " + display(pending) + ": " + renamed.message());
    }
  }
  // Older files of this direction are no longer current.
  const std::string name = path.filename().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(edge_store.dir, error)) {
    const std::string other = entry.path().filename().string();
    if (other != name && parse_name(other, out).has_value()) fs::remove(entry.path(), error);
  }
  return path.string();
}

}  // namespace velmora
