// Strongly connected components by Tarjan's algorithm with an explicit stack (no recursion, so
// no depth limit). An undirected graph's are its connected components.
#include <algorithm>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {

// Iterative Tarjan. index is each vertex's discovery order, and low is the smallest index
// reachable through its subtree and edges to vertices still on the stack. Each frame in calls
// replaces a recursive call with a (vertex, next edge position) pair. Each component is named by
// the node id of its smallest vertex index.
Result<std::vector<std::uint64_t>> strongly_connected_components(const AlgoGraph& graph, RunControl& control) {
  // In an undirected graph, strong and weak connectivity are the same.
  if (!graph.directed) return weakly_connected_components(graph, control);
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("scc", n * (4 * sizeof(Vertex) + sizeof(std::uint64_t) * 2), control));
  constexpr Vertex kUnvisited = ~Vertex{0};
  std::vector<Vertex> index(n, kUnvisited);
  std::vector<Vertex> low(n, 0);
  std::vector<std::uint8_t> on_stack(n, 0);
  std::vector<Vertex> stack;
  std::vector<std::pair<Vertex, std::uint64_t>> calls;  // (vertex, next edge position)
  std::vector<std::uint64_t> component(n, 0);
  Vertex counter = 0;
  std::uint64_t work = 0;
  for (std::uint64_t start = 0; start < n; ++start) {
    if (index[start] != kUnvisited) continue;
    calls.emplace_back(static_cast<Vertex>(start), graph.offsets[start]);
    index[start] = low[start] = counter++;
    stack.push_back(static_cast<Vertex>(start));
    on_stack[start] = 1;
    while (!calls.empty()) {
      // Polls for cancellation once every 2^20 steps.
      if ((++work & 0xFFFFF) == 0) VLM_TRY(control.poll());
      // These are references into calls.back(). The emplace_back below may move the vector, so
      // they are not used after it, because the loop continues at once.
      auto& [v, position] = calls.back();
      if (position < graph.offsets[v + 1]) {
        const Vertex w = graph.targets[position++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          calls.emplace_back(w, graph.offsets[w]);
        } else if (on_stack[w] != 0) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const Vertex done = v;
      calls.pop_back();
      // Passes the child's low to its parent frame, the step a recursive version does after the
      // call returns.
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      // `done` roots a component: its members are on the stack down to it.
      auto first = stack.end();
      Vertex smallest = done;
      // For example, with stack [a, b, c] and done = b, first stops at b, giving the component {b,
      // c}, named by the smaller of b and c.
      do {
        --first;
        smallest = std::min(smallest, *first);
      } while (*first != done);
      for (auto it = first; it != stack.end(); ++it) {
        on_stack[*it] = 0;
        component[*it] = graph.node_id(smallest);
      }
      stack.erase(first, stack.end());
    }
  }
  return component;
}

}  // namespace velmora::algo
