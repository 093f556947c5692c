// Triangles of the simple undirected graph: each edge points from the lower to the higher vertex
// by (degree, id), and each triangle is found once, at its lowest vertex, by merging two sorted
// forward lists. The clustering coefficient follows from the counts.
#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {

Result<TriangleCounts> count_triangles(const SimpleGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("triangles", n * (2 + control.threads()) * sizeof(std::uint64_t) + graph.targets.size() * sizeof(Vertex), control));
  const auto lower = [&](Vertex a, Vertex b) {
    const std::uint64_t da = graph.degree(a);
    const std::uint64_t db = graph.degree(b);
    return da < db || (da == db && a < b);
  };
  // Forward lists (neighbours above the vertex), in id order as the runs are.
  std::vector<std::uint64_t> offsets(n + 1, 0);
  VLM_TRY(parallel_for(control, n, 8192, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t v = begin; v < end; ++v) {
      std::uint64_t count = 0;
      for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        count += lower(static_cast<Vertex>(v), graph.targets[e]) ? 1 : 0;
      }
      offsets[v + 1] = count;
    }
  }));
  for (std::uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<Vertex> forward(offsets.back());
  VLM_TRY(parallel_for(control, n, 8192, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t v = begin; v < end; ++v) {
      std::uint64_t at = offsets[v];
      for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        if (lower(static_cast<Vertex>(v), graph.targets[e])) forward[at++] = graph.targets[e];
      }
    }
  }));
  // Each worker counts into an array of its own (no shared counter is written in the loop); the
  // arrays are added at the end.
  std::vector<std::vector<std::uint64_t>> per_worker(control.threads());
  VLM_TRY(parallel_for(control, n, 1024, [&](std::uint64_t begin, std::uint64_t end, unsigned worker) {
    std::vector<std::uint64_t>& counts = per_worker[worker];
    if (counts.empty()) counts.assign(n, 0);
    for (std::uint64_t v = begin; v < end; ++v) {
      std::uint64_t found_at_v = 0;
      for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const Vertex u = forward[e];
        std::uint64_t i = offsets[v];
        std::uint64_t j = offsets[u];
        std::uint64_t found_at_u = 0;
        while (i < offsets[v + 1] && j < offsets[u + 1]) {
          if (forward[i] < forward[j]) {
            ++i;
          } else if (forward[j] < forward[i]) {
            ++j;
          } else {
            ++counts[forward[i]];
            ++found_at_u;
            ++i;
            ++j;
          }
        }
        counts[u] += found_at_u;
        found_at_v += found_at_u;
      }
      counts[v] += found_at_v;
    }
  }));
  TriangleCounts counts;
  counts.per_vertex.assign(n, 0);
  for (const auto& worker_counts : per_worker) {
    if (worker_counts.empty()) continue;
    for (std::uint64_t v = 0; v < n; ++v) counts.per_vertex[v] += worker_counts[v];
  }
  for (std::uint64_t v = 0; v < n; ++v) counts.total += counts.per_vertex[v];
  counts.total /= 3;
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
