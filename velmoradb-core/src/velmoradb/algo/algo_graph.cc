/*
 * Builds the compressed-sparse-row graphs the algorithms read, either from an edge list or from
 * runs already grouped by source, after checking the vertex count, the weights and a memory
 * estimate against the RunControl bound. RunControl holds the thread count, the poll callback, a
 * stop flag shared by every worker and the first failure. parallel_for hands out fixed pieces of
 * an index range through an atomic counter, and only the calling thread polls. simple_undirected
 * uses parallel_for twice to make sorted, deduplicated, loop-free neighbour lists. Each builder
 * polls once at the end, so a stop raised while building becomes its result.
 */
#include "velmoradb/algo/algo_graph.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora::algo {

RunControl::RunControl(unsigned threads, std::function<Status()> poll) : poll_(std::move(poll)) {
  // hardware_concurrency may report 0, so the max with 1 keeps at least one worker.
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  threads_ = threads;
}

// After the first failing poll, the error is stored and returned from every later call without
// running the callback again. stopped_ lets the other threads see the stop without calling poll.
Status RunControl::poll() {
  if (failure_.has_value()) return *failure_;
  if (poll_) {
    Status status = poll_();
    if (!status.is_ok()) {
      failure_ = status.error();
      // Relaxed order is enough because workers use the flag only to leave their loops.
      // parallel_for reads the stored failure on the calling thread after joining.
      stopped_.store(true, std::memory_order_relaxed);
      return status;
    }
  }
  return Status::ok();
}

Status parallel_for(RunControl& control, std::uint64_t n, std::uint64_t grain,
                    const std::function<void(std::uint64_t, std::uint64_t, unsigned)>& body) {
  // With no items the body never runs, but the poll still does, so a pending stop is still
  // reported.
  if (n == 0) return control.poll();
  grain = std::max<std::uint64_t>(grain, 1);
  // Ceiling division: n 10 and grain 4 give 3 pieces, [0,4), [4,8) and [8,10).
  const std::uint64_t pieces = (n + grain - 1) / grain;
  // There are never more workers than pieces: 3 pieces and 8 threads start only 3 workers.
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(control.threads(), pieces));
  std::atomic<std::uint64_t> next{0};
  auto work = [&](unsigned worker) {
    for (;;) {
      if (control.stopped()) return;
      // Only worker 0, the calling thread, runs the poll callback. The other workers learn of a
      // stop through stopped().
      if (worker == 0 && !control.poll().is_ok()) return;
      // Pieces are claimed from a shared counter, so any worker may run any piece. The body must
      // therefore write only state tied to its own range or worker index.
      const std::uint64_t piece = next.fetch_add(1, std::memory_order_relaxed);
      if (piece >= pieces) return;
      const std::uint64_t begin = piece * grain;
      // The last piece is clipped to n.
      body(begin, std::min(n, begin + grain), worker);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work, w);
  // The caller works as worker 0 instead of waiting, so with one thread no extra thread is
  // started.
  work(0);
  for (auto& thread : threads) thread.join();
  // A final poll after the join returns the stored failure if a stop ended the loops, or checks
  // once more.
  return control.poll();
}

// Without node_ids, each node below num_vertices is its own vertex. Otherwise a binary search over
// the ascending ids finds the position, which is the vertex. With node_ids {3,7,9}, node 7 gives
// vertex 1 and node 8 gives nullopt.
std::optional<Vertex> AlgoGraph::vertex_of(std::uint64_t node) const {
  if (node_ids.empty()) {
    if (node >= num_vertices) return std::nullopt;
    return static_cast<Vertex>(node);
  }
  const auto found = std::lower_bound(node_ids.begin(), node_ids.end(), node);
  if (found == node_ids.end() || *found != node) return std::nullopt;
  return static_cast<Vertex>(found - node_ids.begin());
}

namespace {

// Counting sort of (key, other[, weight]) into runs by key.
void place_runs(std::uint64_t n, const std::vector<Vertex>& keys, const std::vector<Vertex>& others,
                const std::vector<double>& weights, bool mirror, std::vector<std::uint64_t>* offsets,
                std::vector<Vertex>* targets, std::vector<double>* run_weights) {
  // offsets[k+1] first counts the entries of key k, and the prefix sum then turns the counts into
  // run starts. Keys {0,2,0} with n 3 give counts {0,2,0,1}, which become {0,2,2,3}.
  offsets->assign(n + 1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ++(*offsets)[keys[i] + 1];
    // When mirrored, each edge also goes into its other endpoint's run, but a self loop is counted
    // only once.
    if (mirror && keys[i] != others[i]) ++(*offsets)[others[i] + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) (*offsets)[v + 1] += (*offsets)[v];
  targets->resize(offsets->back());
  if (!weights.empty()) run_weights->resize(offsets->back());
  // Each vertex has a write cursor that starts at its run start, so edges keep their input order
  // within each run.
  std::vector<std::uint64_t> cursor(offsets->begin(), offsets->end() - 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t at = cursor[keys[i]]++;
    (*targets)[at] = others[i];
    if (!weights.empty()) (*run_weights)[at] = weights[i];
    if (mirror && keys[i] != others[i]) {
      at = cursor[others[i]]++;
      (*targets)[at] = keys[i];
      if (!weights.empty()) (*run_weights)[at] = weights[i];
    }
  }
}

// What every graph an algorithm takes must be: ids that fit 32 bits, finite weights.
Status check_vertices_and_weights(std::uint64_t num_vertices, std::span<const double> weights) {
  // Both checks come before any allocation, so an oversized vertex count or a NaN or infinite
  // weight fails with VLM-7090 first.
  if (num_vertices > kMaxAlgoVertices) {
    return make_error(code::kAlgorithm, "a graph of " + std::to_string(num_vertices) + " vertices is past the " +
                                            std::to_string(kMaxAlgoVertices) + " an algorithm takes");
  }
  for (const double w : weights) {
    if (!std::isfinite(w)) return make_error(code::kAlgorithm, "edge weights must be finite numbers, not " + std::to_string(w));
  }
  return Status::ok();
}

}  // namespace

Result<AlgoGraph> build_algo_graph(std::uint64_t num_vertices, EdgeList edges, bool directed,
                                   std::vector<std::uint64_t> node_ids, RunControl& control) {
  VLM_TRY(check_vertices_and_weights(num_vertices, edges.weight));
  // The weights may be empty, meaning every edge weighs 1; otherwise there must be one weight per
  // edge.
  if (edges.src.size() != edges.dst.size() || (!edges.weight.empty() && edges.weight.size() != edges.src.size())) {
    return make_error(code::kAlgorithm, "edge arrays of different lengths");
  }
  if (!node_ids.empty() && node_ids.size() != num_vertices) {
    return make_error(code::kAlgorithm, "node ids do not match the vertex count");
  }
  for (std::size_t i = 0; i < edges.src.size(); ++i) {
    // Endpoints are checked here because place_runs indexes the offsets by them without bounds
    // checks.
    if (edges.src[i] >= num_vertices || edges.dst[i] >= num_vertices) {
      return make_error(code::kAlgorithm, "an edge endpoint is outside the graph's " + std::to_string(num_vertices) +
                                              " vertices");
    }
  }
  // The memory estimate is checked before any run is allocated.
  VLM_TRY(check_algo_memory("graph", algo_graph_bytes(num_vertices, edges.src.size(), directed, !edges.weight.empty()),
                            control));
  AlgoGraph graph;
  graph.num_vertices = num_vertices;
  graph.directed = directed;
  graph.num_edges = edges.src.size();
  graph.node_ids = std::move(node_ids);
  // An undirected graph mirrors each edge into the out runs of both endpoints; a directed graph
  // keeps only src to dst there.
  place_runs(num_vertices, edges.src, edges.dst, edges.weight, !directed, &graph.offsets, &graph.targets, &graph.weights);
  // A directed graph also gets in runs keyed by destination, which reverse_offsets and
  // reverse_targets then return.
  if (directed) {
    place_runs(num_vertices, edges.dst, edges.src, edges.weight, false, &graph.in_offsets, &graph.in_sources,
               &graph.in_weights);
  }
  VLM_TRY(control.poll());
  return graph;
}

Result<SimpleGraph> simple_undirected(const AlgoGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  constexpr std::uint64_t kGrain = 4096;
  // Pieces are fixed blocks of kGrain vertices, with one buffer each. parallel_for, given the same
  // grain, hands out exactly these blocks, so begin / kGrain names the buffer and no two workers
  // share one.
  const std::uint64_t pieces = (n + kGrain - 1) / kGrain;
  // Each piece of vertices sorts its neighbour lists once into a buffer of its own; the lists are
  // then laid end to end.
  std::vector<std::vector<Vertex>> piece_targets(pieces);
  // counts[v+1] receives v's deduplicated degree; the prefix sum below turns these into offsets.
  std::vector<std::uint64_t> counts(n + 1, 0);
  VLM_TRY(parallel_for(control, n, kGrain, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    std::vector<Vertex>& out = piece_targets[begin / kGrain];
    // Reserves the block's raw edge count, an upper bound on what is left after loops and
    // duplicates are removed.
    out.reserve(graph.offsets[end] - graph.offsets[begin] +
                (graph.directed ? graph.in_offsets[end] - graph.in_offsets[begin] : 0));
    for (std::uint64_t v = begin; v < end; ++v) {
      const std::size_t start = out.size();
      for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        if (graph.targets[e] != v) out.push_back(graph.targets[e]);
      }
      // For a directed graph the out and in neighbours are merged, which drops direction: edges 0
      // to 1 and 1 to 0 leave 1 only once in vertex 0's list.
      if (graph.directed) {
        for (std::uint64_t e = graph.in_offsets[v]; e < graph.in_offsets[v + 1]; ++e) {
          if (graph.in_sources[e] != v) out.push_back(graph.in_sources[e]);
        }
      }
      const auto first = out.begin() + static_cast<std::ptrdiff_t>(start);
      std::sort(first, out.end());
      // Sorting and then removing adjacent duplicates per vertex drops parallel edges; self loops
      // were already skipped above.
      out.erase(std::unique(first, out.end()), out.end());
      counts[v + 1] = out.size() - start;
    }
  }));
  // Prefix sum over the degrees: degrees {2,1,0} become offsets {0,2,3,3}.
  for (std::uint64_t v = 0; v < n; ++v) counts[v + 1] += counts[v];
  SimpleGraph simple;
  simple.num_vertices = n;
  simple.offsets = std::move(counts);
  simple.targets.resize(simple.offsets.back());
  // Each piece's buffer is already its vertices' lists laid end to end, so copying it from the
  // offset of its first vertex places every list. The buffer is then freed, which lowers peak
  // memory.
  VLM_TRY(parallel_for(control, pieces, 1, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t piece = begin; piece < end; ++piece) {
      std::copy(piece_targets[piece].begin(), piece_targets[piece].end(),
                simple.targets.begin() + static_cast<std::ptrdiff_t>(simple.offsets[piece * kGrain]));
      std::vector<Vertex>().swap(piece_targets[piece]);
    }
  }));
  return simple;
}

Result<AlgoGraph> build_algo_graph_from_runs(std::uint64_t num_vertices, std::span<const std::uint64_t> offsets,
                                             std::span<const std::uint64_t> neighbors, std::span<const double> weights,
                                             bool directed, RunControl& control) {
  VLM_TRY(check_vertices_and_weights(num_vertices, weights));
  // The runs are used here without checks: offsets is read at num_vertices + 1 positions, and
  // every neighbour indexes the offset arrays.
  const std::uint64_t m = neighbors.size();
  VLM_TRY(check_algo_memory("graph", algo_graph_bytes(num_vertices, m, directed, !weights.empty()), control));
  AlgoGraph graph;
  graph.num_vertices = num_vertices;
  graph.directed = directed;
  graph.num_edges = m;
  if (directed) {
    // The runs as they are, then the reverse runs by counting.
    graph.offsets.assign(offsets.begin(), offsets.end());
    graph.targets.resize(m);
    graph.weights.assign(weights.begin(), weights.end());
    // Narrowing the neighbours to 32-bit Vertex is split across the workers in chunks of 65536
    // edges.
    VLM_TRY(parallel_for(control, m, 1 << 16, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
      for (std::uint64_t e = begin; e < end; ++e) graph.targets[e] = static_cast<Vertex>(neighbors[e]);
    }));
    graph.in_offsets.assign(num_vertices + 1, 0);
    // A counting sort by destination, as in place_runs: count, then prefix sum, then place with
    // per-vertex cursors.
    for (std::uint64_t e = 0; e < m; ++e) ++graph.in_offsets[neighbors[e] + 1];
    for (std::uint64_t v = 0; v < num_vertices; ++v) graph.in_offsets[v + 1] += graph.in_offsets[v];
    graph.in_sources.resize(m);
    if (!weights.empty()) graph.in_weights.resize(m);
    std::vector<std::uint64_t> cursor(graph.in_offsets.begin(), graph.in_offsets.end() - 1);
    // Sources are visited in ascending order, so each in run lists its sources in ascending vertex
    // order.
    for (std::uint64_t v = 0; v < num_vertices; ++v) {
      for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const std::uint64_t at = cursor[neighbors[e]]++;
        graph.in_sources[at] = static_cast<Vertex>(v);
        if (!weights.empty()) graph.in_weights[at] = weights[e];
      }
    }
  } else {
    graph.offsets.assign(num_vertices + 1, 0);
    for (std::uint64_t v = 0; v < num_vertices; ++v) {
      // Each vertex counts its whole run, with a self loop counted once, and each edge that is not
      // a loop also adds one slot at its neighbour. A run 0:{1,0} counts 2 for vertex 0 and 1 for
      // vertex 1.
      graph.offsets[v + 1] += offsets[v + 1] - offsets[v];
      for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        if (neighbors[e] != v) ++graph.offsets[neighbors[e] + 1];
      }
    }
    for (std::uint64_t v = 0; v < num_vertices; ++v) graph.offsets[v + 1] += graph.offsets[v];
    graph.targets.resize(graph.offsets.back());
    if (!weights.empty()) graph.weights.resize(graph.offsets.back());
    std::vector<std::uint64_t> cursor(graph.offsets.begin(), graph.offsets.end() - 1);
    for (std::uint64_t v = 0; v < num_vertices; ++v) {
      for (std::uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const std::uint64_t u = neighbors[e];
        // The edge goes first into v's own run and then, mirrored, into u's run; a self loop is
        // placed only once.
        std::uint64_t at = cursor[v]++;
        graph.targets[at] = static_cast<Vertex>(u);
        if (!weights.empty()) graph.weights[at] = weights[e];
        if (u == v) continue;
        at = cursor[u]++;
        graph.targets[at] = static_cast<Vertex>(v);
        if (!weights.empty()) graph.weights[at] = weights[e];
      }
    }
  }
  VLM_TRY(control.poll());
  return graph;
}

// The estimate counts three arrays of vertices + 1 words (out offsets, in offsets and node ids)
// and two target entries per edge, plus two weights when weighted. directed is ignored because
// both layouts store each edge twice. Example: 10 vertices and 100 weighted edges give 3*11*8 +
// 100*2*(4+8) = 264 + 2400 = 2664 bytes.
std::uint64_t algo_graph_bytes(std::uint64_t vertices, std::uint64_t edges, bool directed, bool weighted) {
  // Both runs of every edge (an undirected edge is at both ends), the offsets of both, node ids.
  (void)directed;
  const std::uint64_t per_edge = 2 * (sizeof(Vertex) + (weighted ? sizeof(double) : 0));
  return 3 * (vertices + 1) * sizeof(std::uint64_t) + edges * per_edge;
}

Status check_algo_memory(const char* algorithm, std::uint64_t bytes, const RunControl& control) {
  // An estimate exactly equal to the bound is accepted.
  if (bytes <= control.max_memory_bytes) return Status::ok();
  return make_error(code::kAlgorithmMemory, std::string(algorithm) + " needs about " + std::to_string(bytes) +
                                                " bytes, past the bound of " + std::to_string(control.max_memory_bytes) +
                                                " bytes (max_memory_bytes)");
}

}  // namespace velmora::algo
