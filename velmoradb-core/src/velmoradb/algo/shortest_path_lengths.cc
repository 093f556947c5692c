// Single-source shortest path lengths: Dijkstra with a binary heap over weighted edges, a
// breadth-first search counting hops otherwise.
#include <queue>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {

// Returns one distance per vertex, kUnreached where the source has no path. Without weights an
// entry is the hop count; with weights it is the least total weight.
Result<std::vector<double>> shortest_path_lengths(const AlgoGraph& graph, Vertex source, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  if (source >= n) return make_error(code::kAlgorithm, "shortest paths: the source is not a vertex of the graph");
  VLM_TRY(check_algo_memory("sssp", n * (sizeof(double) + 2 * sizeof(std::uint64_t)), control));
  std::vector<double> distance(n, kUnreached);
  distance[source] = 0;
  std::uint64_t work = 0;
  if (!graph.weighted()) {
    std::vector<Vertex> frontier{source};
    std::vector<Vertex> next;
    // depth is a double so it can be stored straight into distance. Every vertex in frontier is
    // depth - 1 hops away, so each newly seen neighbour is depth hops away.
    for (double depth = 1; !frontier.empty(); ++depth) {
      next.clear();
      for (const Vertex v : frontier) {
        // Polls for cancellation once every 65536 vertices expanded.
        if ((++work & 0xFFFF) == 0) VLM_TRY(control.poll());
        for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
          const Vertex w = graph.targets[e];
          if (distance[w] != kUnreached) continue;
          distance[w] = depth;
          next.push_back(w);
        }
      }
      frontier.swap(next);
    }
    return distance;
  }
  // All weights are checked first because Dijkstra's settled distances are final only when no
  // weight is negative.
  for (const double w : graph.weights) {
    if (w < 0) return make_error(code::kAlgorithm, "shortest paths: edge weights must be at least 0, not " + std::to_string(w));
  }
  using Entry = std::pair<double, Vertex>;
  // A min-heap on distance, so a vertex may be pushed several times and its first pop carries its
  // smallest distance.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  queue.emplace(0.0, source);
  std::vector<std::uint8_t> done(n, 0);
  while (!queue.empty()) {
    const auto [d, v] = queue.top();
    queue.pop();
    // Later, stale entries for a vertex that is already settled are skipped.
    if (done[v] != 0) continue;
    done[v] = 1;
    if ((++work & 0xFFFF) == 0) VLM_TRY(control.poll());
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      const Vertex w = graph.targets[e];
      const double through = d + graph.weights[e];
      if (through < distance[w]) {
        distance[w] = through;
        queue.emplace(through, w);
      }
    }
  }
  return distance;
}

}  // namespace velmora::algo
