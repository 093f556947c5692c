// Louvain community detection: vertices move, one at a time in a seeded order, to the neighbouring
// community that gains the most modularity, until a pass gains too little; communities then
// become the vertices of a smaller graph and the moves start again. Direction is dropped,
// parallel edges add their weights, and an edge inside a community becomes a self loop of it.
//
// Modularity: Q = sum over communities c of  L_c / m - resolution * (d_c / 2m)^2, with L_c the
// weight of the edges inside c (a self loop once), d_c the degrees of its vertices (a self loop
// twice) and m the weight of all edges.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {
namespace {

// One level's graph: symmetric runs without self loops, the self loop weight of each vertex.
struct LevelGraph {
  std::uint64_t n = 0;
  std::vector<std::uint64_t> offsets{0};
  std::vector<Vertex> targets;
  std::vector<double> weights;
  std::vector<double> loops;
  std::vector<double> degree;  // weighted, self loops twice
  double total_degree = 0;     // 2m
};

struct WeightedEdge {
  Vertex a;
  Vertex b;
  double w;
};

// Edges with a <= b, merged where they repeat, into a level graph over `n` vertices.
LevelGraph make_level(std::uint64_t n, std::vector<WeightedEdge> edges) {
  std::sort(edges.begin(), edges.end(), [](const WeightedEdge& x, const WeightedEdge& y) {
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  });
  LevelGraph level;
  level.n = n;
  level.loops.assign(n, 0.0);
  level.degree.assign(n, 0.0);
  std::vector<WeightedEdge> merged;
  for (const WeightedEdge& edge : edges) {
    if (!merged.empty() && merged.back().a == edge.a && merged.back().b == edge.b) {
      merged.back().w += edge.w;
    } else {
      merged.push_back(edge);
    }
  }
  level.offsets.assign(n + 1, 0);
  for (const WeightedEdge& edge : merged) {
    if (edge.a == edge.b) {
      level.loops[edge.a] += edge.w;
      continue;
    }
    ++level.offsets[edge.a + 1];
    ++level.offsets[edge.b + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) level.offsets[v + 1] += level.offsets[v];
  level.targets.resize(level.offsets.back());
  level.weights.resize(level.offsets.back());
  std::vector<std::uint64_t> cursor(level.offsets.begin(), level.offsets.end() - 1);
  for (const WeightedEdge& edge : merged) {
    if (edge.a == edge.b) continue;
    level.targets[cursor[edge.a]] = edge.b;
    level.weights[cursor[edge.a]++] = edge.w;
    level.targets[cursor[edge.b]] = edge.a;
    level.weights[cursor[edge.b]++] = edge.w;
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    double k = 2 * level.loops[v];
    for (std::uint64_t e = level.offsets[v]; e < level.offsets[v + 1]; ++e) k += level.weights[e];
    level.degree[v] = k;
    level.total_degree += k;
  }
  return level;
}

double modularity_of(const LevelGraph& level, const std::vector<Vertex>& community, double resolution) {
  if (level.total_degree == 0) return 0;
  std::vector<double> inside(level.n, 0.0);
  std::vector<double> degree(level.n, 0.0);
  for (std::uint64_t v = 0; v < level.n; ++v) {
    const Vertex c = community[v];
    degree[c] += level.degree[v];
    inside[c] += level.loops[v];
    for (std::uint64_t e = level.offsets[v]; e < level.offsets[v + 1]; ++e) {
      if (level.targets[e] > v && community[level.targets[e]] == c) inside[c] += level.weights[e];
    }
  }
  const double m = level.total_degree / 2;
  double q = 0;
  for (std::uint64_t c = 0; c < level.n; ++c) {
    const double share = degree[c] / level.total_degree;
    q += inside[c] / m - resolution * share * share;
  }
  return q;
}

// Community labels 0, 1, ... in the order of each one's first vertex; returns their number.
std::uint64_t renumber(std::vector<Vertex>* community) {
  std::vector<Vertex> label(community->size(), ~Vertex{0});
  Vertex next = 0;
  for (Vertex& c : *community) {
    if (label[c] == ~Vertex{0}) label[c] = next++;
    c = label[c];
  }
  return next;
}

}  // namespace

Result<LouvainResult> louvain(const AlgoGraph& graph, const LouvainOptions& options, RunControl& control) {
  if (!(options.resolution > 0)) return make_error(code::kAlgorithm, "louvain: resolution must be above 0");
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("louvain", n * 64 + graph.targets.size() * 48, control));
  std::vector<WeightedEdge> edges;
  edges.reserve(graph.directed ? graph.targets.size() : graph.targets.size() / 2 + 1);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      const Vertex u = graph.targets[e];
      const double w = graph.weight_at(e);
      if (w < 0) return make_error(code::kAlgorithm, "louvain: edge weights must be at least 0");
      // An undirected graph's runs hold each edge at both ends (a self loop once).
      if (!graph.directed && u < v) continue;
      edges.push_back({std::min(static_cast<Vertex>(v), u), std::max(static_cast<Vertex>(v), u), w});
    }
  }
  const LevelGraph base = make_level(n, std::move(edges));
  std::vector<Vertex> membership(n);  // each base vertex's community in the current level
  for (std::uint64_t v = 0; v < n; ++v) membership[v] = static_cast<Vertex>(v);
  LouvainResult result;
  LevelGraph level = base;
  const double gamma = options.resolution;
  for (std::uint32_t depth = 0; depth < options.max_levels && level.total_degree > 0; ++depth) {
    VLM_TRY(control.poll());
    std::vector<Vertex> community(level.n);
    std::vector<double> total(level.n);
    for (std::uint64_t v = 0; v < level.n; ++v) {
      community[v] = static_cast<Vertex>(v);
      total[v] = level.degree[v];
    }
    const std::vector<Vertex> order = shuffled_vertices(level.n, options.seed + depth);
    std::vector<double> link(level.n, 0.0);  // weight from the moving vertex to each community
    std::vector<std::uint8_t> seen(level.n, 0);
    std::vector<Vertex> touched;
    double quality = modularity_of(level, community, gamma);
    bool moved_any = false;
    for (;;) {
      std::uint64_t moved = 0;
      for (const Vertex v : order) {
        const Vertex own = community[v];
        touched.clear();
        touched.push_back(own);
        seen[own] = 1;
        for (std::uint64_t e = level.offsets[v]; e < level.offsets[v + 1]; ++e) {
          const Vertex c = community[level.targets[e]];
          if (seen[c] == 0) {
            seen[c] = 1;
            touched.push_back(c);
          }
          link[c] += level.weights[e];
        }
        const double k = level.degree[v];
        total[own] -= k;
        Vertex best = own;
        double best_gain = link[own] - gamma * total[own] * k / level.total_degree;
        for (const Vertex c : touched) {
          const double gain = link[c] - gamma * total[c] * k / level.total_degree;
          if (gain > best_gain + 1e-12 * (1 + std::abs(best_gain))) {
            best_gain = gain;
            best = c;
          }
        }
        total[best] += k;
        community[v] = best;
        if (best != own) ++moved;
        for (const Vertex c : touched) {
          link[c] = 0;
          seen[c] = 0;
        }
      }
      if (moved == 0) break;
      moved_any = true;
      const double now = modularity_of(level, community, gamma);
      const bool small_gain = now - quality < options.tolerance;
      quality = now;
      if (small_gain) break;
      VLM_TRY(control.poll());
    }
    if (!moved_any) break;
    const std::uint64_t count = renumber(&community);
    for (Vertex& m : membership) m = community[m];
    result.levels = depth + 1;
    // The next level: one vertex per community, edges between communities summed.
    std::vector<WeightedEdge> next;
    next.reserve(level.targets.size() / 2 + level.n);
    for (std::uint64_t v = 0; v < level.n; ++v) {
      if (level.loops[v] != 0) next.push_back({community[v], community[v], level.loops[v]});
      for (std::uint64_t e = level.offsets[v]; e < level.offsets[v + 1]; ++e) {
        const Vertex u = level.targets[e];
        if (u < v) continue;
        const Vertex a = community[v];
        const Vertex b = community[u];
        next.push_back({std::min(a, b), std::max(a, b), level.weights[e]});
      }
    }
    if (count == level.n) break;
    level = make_level(count, std::move(next));
  }
  renumber(&membership);
  result.modularity = modularity_of(base, membership, gamma);
  result.community.assign(membership.begin(), membership.end());
  return result;
}

std::vector<Vertex> shuffled_vertices(std::uint64_t n, std::uint64_t seed) {
  std::vector<Vertex> order(n);
  for (std::uint64_t v = 0; v < n; ++v) order[v] = static_cast<Vertex>(v);
  SplitMix64 random(seed);
  for (std::uint64_t i = n; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
  return order;
}

}  // namespace velmora::algo
