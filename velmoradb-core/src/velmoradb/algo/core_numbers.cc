// k-core decomposition by Batagelj and Zaversnik's bucket algorithm: vertices taken in order of
// their remaining degree, each lowering its neighbours' once, in O(n + m).
#include <algorithm>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {

Result<std::vector<std::uint32_t>> core_numbers(const SimpleGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("kcore", n * 5 * sizeof(std::uint32_t), control));
  std::vector<std::uint32_t> degree(n);
  std::uint32_t max_degree = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    degree[v] = static_cast<std::uint32_t>(graph.degree(static_cast<Vertex>(v)));
    max_degree = std::max(max_degree, degree[v]);
  }
  // Vertices sorted by degree (bucket starts in `bin`), each one's place in that order.
  std::vector<std::uint32_t> bin(static_cast<std::size_t>(max_degree) + 2, 0);
  for (std::uint64_t v = 0; v < n; ++v) ++bin[degree[v] + 1];
  for (std::size_t d = 1; d < bin.size(); ++d) bin[d] += bin[d - 1];
  std::vector<Vertex> order(n);
  std::vector<std::uint32_t> place(n);
  {
    std::vector<std::uint32_t> next(bin.begin(), bin.end() - 1);
    for (std::uint64_t v = 0; v < n; ++v) {
      place[v] = next[degree[v]]++;
      order[place[v]] = static_cast<Vertex>(v);
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0) VLM_TRY(control.poll());
    const Vertex v = order[i];
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      const Vertex u = graph.targets[e];
      if (degree[u] <= degree[v]) continue;
      // Move u to the front of its bucket, then the bucket's start past it: u's degree drops by one.
      const std::uint32_t du = degree[u];
      const std::uint32_t front = bin[du];
      const Vertex w = order[front];
      if (w != u) {
        order[place[u]] = w;
        place[w] = place[u];
        order[front] = u;
        place[u] = front;
      }
      ++bin[du];
      --degree[u];
    }
  }
  return degree;
}

}  // namespace velmora::algo
