// Betweenness centrality by Brandes' algorithm: from each source, a search that counts shortest
// paths (breadth-first, or Dijkstra by weight), then dependencies summed back in reverse order.
// Parallel edges count once (the lightest) and self loops not at all. Sources are dealt to a
// fixed number of lanes, each summed in source order and the lanes added in order, so the answer
// does not depend on the number of threads.
#include <algorithm>
#include <queue>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {
namespace {

constexpr unsigned kLanes = 16;

// Out runs without self loops, each neighbour once with its lightest weight.
struct PlainRuns {
  std::vector<std::uint64_t> offsets{0};
  std::vector<Vertex> targets;
  std::vector<double> weights;  // empty when unweighted
};

PlainRuns plain_runs(std::uint64_t n, const std::vector<std::uint64_t>& offsets, const std::vector<Vertex>& targets,
                     const std::function<double(std::uint64_t)>& weight, bool weighted) {
  PlainRuns runs;
  runs.offsets.assign(n + 1, 0);
  std::vector<std::pair<Vertex, double>> scratch;
  for (std::uint64_t v = 0; v < n; ++v) {
    scratch.clear();
    for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
      if (targets[e] != v) scratch.emplace_back(targets[e], weighted ? weight(e) : 1.0);
    }
    std::sort(scratch.begin(), scratch.end());  // lightest first within a neighbour
    Vertex last = ~Vertex{0};
    for (const auto& [u, w] : scratch) {
      if (u == last) continue;
      last = u;
      runs.targets.push_back(u);
      if (weighted) runs.weights.push_back(w);
    }
    runs.offsets[v + 1] = runs.targets.size();
  }
  return runs;
}

struct Scratch {
  std::vector<double> distance;
  std::vector<double> sigma;
  std::vector<double> delta;
  std::vector<Vertex> order;
  explicit Scratch(std::uint64_t n) : distance(n, kUnreached), sigma(n, 0), delta(n, 0) {}
};

// One source's dependencies, added to `centrality`.
void accumulate_source(const PlainRuns& out, const PlainRuns& in, bool weighted, Vertex source, Scratch& s,
                       std::vector<double>& centrality) {
  s.order.clear();
  s.distance[source] = 0;
  if (!weighted) {
    std::size_t head = 0;
    s.order.push_back(source);
    while (head < s.order.size()) {
      const Vertex v = s.order[head++];
      for (std::uint64_t e = out.offsets[v]; e < out.offsets[v + 1]; ++e) {
        const Vertex w = out.targets[e];
        if (s.distance[w] == kUnreached) {
          s.distance[w] = s.distance[v] + 1;
          s.order.push_back(w);
        }
      }
    }
  } else {
    using Entry = std::pair<double, Vertex>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    std::vector<Vertex> touched{source};
    queue.emplace(0.0, source);
    // `delta` marks finished vertices during the search (reset before the sums).
    while (!queue.empty()) {
      const auto [d, v] = queue.top();
      queue.pop();
      if (s.delta[v] != 0 || d > s.distance[v]) continue;
      s.delta[v] = 1;
      s.order.push_back(v);
      for (std::uint64_t e = out.offsets[v]; e < out.offsets[v + 1]; ++e) {
        const Vertex w = out.targets[e];
        const double through = d + out.weights[e];
        if (through < s.distance[w]) {
          if (s.distance[w] == kUnreached) touched.push_back(w);
          s.distance[w] = through;
          queue.emplace(through, w);
        }
      }
    }
    for (const Vertex v : touched) s.delta[v] = 0;
    // Vertices reached but never finished cannot exist: every pushed vertex is popped.
  }
  const auto on_path = [&](Vertex v, Vertex w, std::uint64_t e) {
    if (s.distance[v] == kUnreached) return false;
    const double step = weighted ? in.weights[e] : 1.0;
    return s.distance[v] + step == s.distance[w];
  };
  s.sigma[source] = 1;
  for (std::size_t i = 1; i < s.order.size(); ++i) {
    const Vertex w = s.order[i];
    double paths = 0;
    for (std::uint64_t e = in.offsets[w]; e < in.offsets[w + 1]; ++e) {
      if (on_path(in.targets[e], w, e)) paths += s.sigma[in.targets[e]];
    }
    s.sigma[w] = paths;
  }
  for (std::size_t i = s.order.size(); i-- > 1;) {
    const Vertex w = s.order[i];
    const double share = (1 + s.delta[w]) / s.sigma[w];
    for (std::uint64_t e = in.offsets[w]; e < in.offsets[w + 1]; ++e) {
      const Vertex v = in.targets[e];
      if (on_path(v, w, e)) s.delta[v] += s.sigma[v] * share;
    }
    centrality[w] += s.delta[w];
  }
  for (const Vertex v : s.order) {
    s.distance[v] = kUnreached;
    s.sigma[v] = 0;
    s.delta[v] = 0;
  }
}

}  // namespace

Result<std::vector<double>> betweenness(const AlgoGraph& graph, const BetweennessOptions& options, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  const bool weighted = graph.weighted();
  for (const double w : graph.weights) {
    if (w < 0) return make_error(code::kAlgorithm, "betweenness: edge weights must be at least 0, not " + std::to_string(w));
  }
  VLM_TRY(check_algo_memory("betweenness",
                            (kLanes + 4 * static_cast<std::uint64_t>(control.threads())) * n * sizeof(double) +
                                graph.targets.size() * 2 * (sizeof(Vertex) + sizeof(double)),
                            control));
  std::vector<Vertex> sources;
  if (options.samples.has_value()) {
    if (*options.samples == 0 || *options.samples > n) {
      return make_error(code::kAlgorithm, "betweenness: samples must be from 1 to the " + std::to_string(n) + " vertices");
    }
    sources = shuffled_vertices(n, options.seed);
    sources.resize(*options.samples);
    std::sort(sources.begin(), sources.end());
  } else {
    sources.resize(n);
    for (std::uint64_t v = 0; v < n; ++v) sources[v] = static_cast<Vertex>(v);
  }
  const PlainRuns out = plain_runs(n, graph.offsets, graph.targets, [&](std::uint64_t e) { return graph.weight_at(e); },
                                   weighted);
  const PlainRuns in = graph.directed ? plain_runs(n, graph.in_offsets, graph.in_sources,
                                                   [&](std::uint64_t e) { return graph.in_weight_at(e); }, weighted)
                                      : out;
  std::vector<std::vector<double>> lanes(kLanes);
  VLM_TRY(parallel_for(control, kLanes, 1, [&](std::uint64_t lane_begin, std::uint64_t lane_end, unsigned worker) {
    Scratch scratch(n);
    for (std::uint64_t lane = lane_begin; lane < lane_end; ++lane) {
      lanes[lane].assign(n, 0.0);
      for (std::size_t i = lane; i < sources.size(); i += kLanes) {
        if (worker == 0 && !control.poll().is_ok()) return;
        if (control.stopped()) return;
        accumulate_source(out, in, weighted, sources[i], scratch, lanes[lane]);
      }
    }
  }));
  std::vector<double> centrality(n, 0.0);
  for (const auto& lane : lanes) {
    for (std::uint64_t v = 0; v < n; ++v) centrality[v] += lane[v];
  }
  // Normalised by the (n - 1)(n - 2) ordered pairs a vertex can lie between; unnormalised, an
  // undirected pair counted from both of its ends counts once.
  double scale = 1;
  if (options.normalized) {
    scale = n > 2 ? 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2)) : 1.0;
  } else if (!graph.directed) {
    scale = 0.5;
  }
  if (options.samples.has_value()) scale *= static_cast<double>(n) / static_cast<double>(sources.size());
  for (double& value : centrality) value *= scale;
  return centrality;
}

}  // namespace velmora::algo
