// PageRank by power iteration, pulling each vertex's new score from its in-edges: no two threads
// write one place, and every sum runs in a fixed order, so the scores are the same on any number
// of threads.
#include <algorithm>
#include <cmath>

#include "velmoradb/algo/algorithms.h"

namespace velmora::algo {
namespace {

// Piece slots are indexed by begin / kGrain, so each range that parallel_for hands out must be one
// whole kGrain-aligned piece. For example, n = 40000 gives 3 pieces.
constexpr std::uint64_t kGrain = 16384;

// Sums of pieces of kGrain vertices, added in piece order.
double ordered_sum(const std::vector<double>& pieces) {
  // Adding the piece sums in a fixed order makes the total independent of how pieces were spread
  // over threads.
  double total = 0;
  for (const double piece : pieces) total += piece;
  return total;
}

}  // namespace

Result<PageRankResult> pagerank(const AlgoGraph& graph, const PageRankOptions& options, RunControl& control) {
  // Written negated so that a NaN damping also fails the check.
  if (!(options.damping >= 0 && options.damping <= 1)) {
    return make_error(code::kAlgorithm, "pagerank: damping must be from 0 to 1, not " + std::to_string(options.damping));
  }
  if (!(options.tolerance > 0)) return make_error(code::kAlgorithm, "pagerank: tolerance must be above 0");
  const std::uint64_t n = graph.num_vertices;
  VLM_TRY(check_algo_memory("pagerank", 5 * n * sizeof(double), control));
  PageRankResult result;
  // With no vertices the result has empty scores and 0 iterations, but counts as converged.
  if (n == 0) {
    result.converged = true;
    return result;
  }
  // The personalisation: where teleports and dangling vertices send their score.
  std::vector<double> teleport(n, 1.0 / static_cast<double>(n));
  // Duplicate seeds are removed first, so seeds {0, 6, 6} give 1/2 each, not 1/3 and 2/3.
  if (!options.seeds.empty()) {
    std::fill(teleport.begin(), teleport.end(), 0.0);
    std::vector<Vertex> seeds = options.seeds;
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    for (const Vertex seed : seeds) teleport[seed] = 1.0 / static_cast<double>(seeds.size());
  }
  // Each vertex's out-weight; 0 makes it dangling.
  std::vector<double> out_weight(n, 0.0);
  VLM_TRY(parallel_for(control, n, kGrain, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t v = begin; v < end; ++v) {
      double total = 0;
      for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) total += graph.weight_at(e);
      out_weight[v] = total;
    }
  }));
  // Reverse runs let each vertex pull from its in-edges, so every thread writes only its own range
  // of `next`.
  const auto& in_offsets = graph.reverse_offsets();
  const auto& in_sources = graph.reverse_targets();
  const std::uint64_t pieces = (n + kGrain - 1) / kGrain;
  std::vector<double> score(n, 1.0 / static_cast<double>(n));
  std::vector<double> next(n);
  std::vector<double> share(n);
  std::vector<double> piece_dangling(pieces);
  std::vector<double> piece_change(pieces);
  const double alpha = options.damping;
  for (std::uint32_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    VLM_TRY(parallel_for(control, n, kGrain, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
      double dangling = 0;
      for (std::uint64_t v = begin; v < end; ++v) {
        // A dangling vertex's whole score is collected here and later spread by the teleport
        // distribution.
        if (out_weight[v] == 0) {
          share[v] = 0;
          dangling += score[v];
        } else {
          share[v] = score[v] / out_weight[v];
        }
      }
      piece_dangling[begin / kGrain] = dangling;
    }));
    const double dangling = ordered_sum(piece_dangling);
    VLM_TRY(parallel_for(control, n, kGrain, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
      double change = 0;
      for (std::uint64_t v = begin; v < end; ++v) {
        double pulled = 0;
        for (std::uint64_t e = in_offsets[v]; e < in_offsets[v + 1]; ++e) {
          pulled += share[in_sources[e]] * graph.reverse_weight_at(e);
        }
        // With damping 0.85, 4 vertices, no seeds, no in-edges and no dangling score, a vertex
        // gets 0.15 * 0.25 = 0.0375. The scores keep summing to 1.
        next[v] = alpha * (pulled + dangling * teleport[v]) + (1 - alpha) * teleport[v];
        change += std::fabs(next[v] - score[v]);
      }
      piece_change[begin / kGrain] = change;
    }));
    // Swapping reuses the old scores' storage as the next iteration's buffer.
    score.swap(next);
    result.iterations = iteration + 1;
    // Stops once the total absolute change is below n * tolerance, e.g. 7e-12 for 7 vertices at
    // 1e-12. After max_iterations, `converged` stays false and the last scores are returned.
    if (ordered_sum(piece_change) < static_cast<double>(n) * options.tolerance) {
      result.converged = true;
      break;
    }
  }
  result.score = std::move(score);
  return result;
}

}  // namespace velmora::algo
