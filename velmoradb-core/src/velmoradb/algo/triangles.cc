// Triangles of the simple undirected graph: each edge points from the lower to the higher vertex
// by (degree, id), and each triangle is found once, at its lowest vertex, by merging two sorted
// forward lists. The clustering coefficient follows from the counts.
#include <atomic>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {

Result<TriangleCounts> count_triangles(const SimpleGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("triangles", n * 3 * sizeof(std::uint64_t) + graph.targets.size() * sizeof(Vertex), control));
  const auto lower = [&](Vertex a, Vertex b) {
    const std::uint64_t da = graph.degree(a);
    const std::uint64_t db = graph.degree(b);
    return da < db || (da == db && a < b);
  };
  // Forward lists (neighbours above the vertex), in id order as the runs are.
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t count = 0;
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      count += lower(static_cast<Vertex>(v), graph.targets[e]) ? 1 : 0;
    }
    offsets[v + 1] = offsets[v] + count;
  }
  std::vector<Vertex> forward(offsets.back());
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t at = offsets[v];
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      if (lower(static_cast<Vertex>(v), graph.targets[e])) forward[at++] = graph.targets[e];
    }
  }
  TriangleCounts counts;
  counts.per_vertex.assign(n, 0);
  std::atomic<std::uint64_t> total{0};
  VLM_TRY(parallel_for(control, n, 1024, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    std::uint64_t found = 0;
    for (std::uint64_t v = begin; v < end; ++v) {
      for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const Vertex u = forward[e];
        std::uint64_t i = offsets[v];
        std::uint64_t j = offsets[u];
        while (i < offsets[v + 1] && j < offsets[u + 1]) {
          if (forward[i] < forward[j]) {
            ++i;
          } else if (forward[j] < forward[i]) {
            ++j;
          } else {
            const Vertex w = forward[i];
            std::atomic_ref<std::uint64_t>(counts.per_vertex[v]).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref<std::uint64_t>(counts.per_vertex[u]).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref<std::uint64_t>(counts.per_vertex[w]).fetch_add(1, std::memory_order_relaxed);
            ++found;
            ++i;
            ++j;
          }
        }
      }
    }
    total.fetch_add(found, std::memory_order_relaxed);
  }));
  counts.total = total.load();
  return counts;
}

std::vector<double> clustering(const SimpleGraph& graph, const TriangleCounts& triangles) {
  std::vector<double> coefficient(graph.num_vertices, 0.0);
  for (std::uint64_t v = 0; v < graph.num_vertices; ++v) {
    const auto degree = static_cast<double>(graph.degree(static_cast<Vertex>(v)));
    if (degree >= 2) coefficient[v] = 2.0 * static_cast<double>(triangles.per_vertex[v]) / (degree * (degree - 1));
  }
  return coefficient;
}

}  // namespace velmora::algo
