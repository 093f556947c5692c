#include "velmoradb/core/store_graph.h"

#include <cstdio>
#include <system_error>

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

std::string file_name(const AdjacencyCoverage& coverage, bool out) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(coverage.chunks_hash));
  return std::string("_graph_") + (out ? "out" : "in") + "_" + std::to_string(coverage.chunk_count) + "_" + hash +
         ".csr";
}

}  // namespace

Result<std::string> store_graph_file(const Store& edge_store, bool out) {
  const AdjacencyCoverage coverage = adjacency_coverage(edge_store.manifest, edge_store.manifest.chunks.size());
  const std::string name = file_name(coverage, out);
  const fs::path path = edge_store.dir / name;
  if (is_file(path)) return path.string();
  VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, cached_store_adjacency(edge_store));
  const CsrFile csr = adjacency_to_csr(*adjacency, out);
  {
    // One writer at a time: the file's temporary name is fixed.
    VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(edge_store.dir));
    if (!is_file(path)) VLM_TRY(write_csr(path.string(), csr).status());
  }
  // Older files of this direction are no longer current.
  const std::string prefix = std::string("_graph_") + (out ? "out" : "in") + "_";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(edge_store.dir, error)) {
    const std::string other = entry.path().filename().string();
    if (other != name && other.starts_with(prefix) && other.ends_with(".csr")) fs::remove(entry.path(), error);
  }
  return path.string();
}

}  // namespace velmora
