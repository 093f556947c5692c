// The graph algorithms, one file each, over an AlgoGraph (algo_graph.h). Answers are per vertex,
// in vertex order; ties and labels are fixed by vertex order (node id order), so a run gives the
// same answer on every thread count.
//
//   pagerank                    power iteration; dangling vertices and teleports follow the
//                               personalisation (uniform without seeds); weights scale out-edges
//   weakly_connected_components the smallest node id of each vertex's component
//   strongly_connected_components  the same over strongly connected components
//   core_numbers                k-core decomposition of the simple undirected graph
//   count_triangles / clustering   per vertex, on the simple undirected graph
//   louvain                     communities by modularity (undirected, weights summed); seeded
//   shortest_path_lengths       from one source: Dijkstra by weight, else breadth-first hops
//   betweenness                 Brandes' algorithm, exact or from a seeded sample of sources
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "velmoradb/algo/algo_graph.h"

namespace velmora::algo {

struct PageRankOptions {
  double damping = 0.85;
  double tolerance = 1e-6;  // stop once the L1 change of an iteration is below n * tolerance
  std::uint32_t max_iterations = 100;
  std::vector<Vertex> seeds;  // personalisation: uniform over these (duplicates count once)
};
struct PageRankResult {
  std::vector<double> score;
  std::uint32_t iterations = 0;
  bool converged = false;
};
Result<PageRankResult> pagerank(const AlgoGraph& graph, const PageRankOptions& options, RunControl& control);

Result<std::vector<std::uint64_t>> weakly_connected_components(const AlgoGraph& graph, RunControl& control);
Result<std::vector<std::uint64_t>> strongly_connected_components(const AlgoGraph& graph, RunControl& control);

Result<std::vector<std::uint32_t>> core_numbers(const SimpleGraph& graph, RunControl& control);

struct TriangleCounts {
  std::vector<std::uint64_t> per_vertex;
  std::uint64_t total = 0;
};
Result<TriangleCounts> count_triangles(const SimpleGraph& graph, RunControl& control);
// 2 T(v) / (d(v) (d(v) - 1)), 0 below degree 2.
std::vector<double> clustering(const SimpleGraph& graph, const TriangleCounts& triangles);

struct LouvainOptions {
  double resolution = 1.0;
  std::uint64_t seed = 0;
  std::uint32_t max_levels = 32;
  double tolerance = 1e-7;  // a level that gains less modularity ends the run
};
struct LouvainResult {
  std::vector<std::uint64_t> community;  // 0, 1, ... in the order of each community's first vertex
  double modularity = 0;
  std::uint32_t levels = 0;
};
Result<LouvainResult> louvain(const AlgoGraph& graph, const LouvainOptions& options, RunControl& control);

inline constexpr double kUnreached = std::numeric_limits<double>::infinity();
// Distances from `source` (kUnreached for vertices it does not reach). Weighted graphs need
// weights of at least 0 (VLM-7090 otherwise); parallel edges count by their lightest.
Result<std::vector<double>> shortest_path_lengths(const AlgoGraph& graph, Vertex source, RunControl& control);

struct BetweennessOptions {
  bool normalized = true;
  std::optional<std::uint64_t> samples;  // sources drawn without replacement, by `seed`
  std::uint64_t seed = 0;
};
Result<std::vector<double>> betweenness(const AlgoGraph& graph, const BetweennessOptions& options, RunControl& control);

// A deterministic generator for seeded choices (the same stream on every platform).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound > 0.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
    for (;;) {
      const std::uint64_t value = next();
      if (value < limit) return value % bound;
    }
  }

 private:
  std::uint64_t state_;
};

// Vertices [0, n) in an order shuffled by `seed`.
std::vector<Vertex> shuffled_vertices(std::uint64_t n, std::uint64_t seed);

}  // namespace velmora::algo
