// Weakly connected components by a concurrent union-find: a root is only ever linked under a
// smaller root (by compare-and-swap), so every tree's root is its smallest vertex, whatever the
// order the threads link in.
#include <atomic>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {
namespace {

Vertex find_root(std::vector<std::atomic<Vertex>>& parent, Vertex v) {
  for (;;) {
    Vertex up = parent[v].load(std::memory_order_relaxed);
    if (up == v) return v;
    const Vertex grand = parent[up].load(std::memory_order_relaxed);
    if (grand != up) parent[v].compare_exchange_weak(up, grand, std::memory_order_relaxed);  // halve the path
    v = grand;
  }
}

void unite(std::vector<std::atomic<Vertex>>& parent, Vertex a, Vertex b) {
  for (;;) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    if (a < b) std::swap(a, b);  // link the larger root under the smaller
    Vertex expected = a;
    if (parent[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
  }
}

}  // namespace

Result<std::vector<std::uint64_t>> weakly_connected_components(const AlgoGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("wcc", n * (sizeof(Vertex) + sizeof(std::uint64_t)), control));
  std::vector<std::atomic<Vertex>> parent(n);
  for (std::uint64_t v = 0; v < n; ++v) parent[v].store(static_cast<Vertex>(v), std::memory_order_relaxed);
  // Out runs hold every edge (once directed, twice undirected): enough to join its ends.
  VLM_TRY(parallel_for(control, n, 8192, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t v = begin; v < end; ++v) {
      for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        unite(parent, static_cast<Vertex>(v), graph.targets[e]);
      }
    }
  }));
  std::vector<std::uint64_t> component(n);
  for (std::uint64_t v = 0; v < n; ++v) component[v] = graph.node_id(find_root(parent, static_cast<Vertex>(v)));
  return component;
}

}  // namespace velmora::algo
