#include "velmoradb/algo/algo_graph.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora::algo {

RunControl::RunControl(unsigned threads, std::function<Status()> poll) : poll_(std::move(poll)) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  threads_ = threads;
}

Status RunControl::poll() {
  if (failure_.has_value()) return *failure_;
  if (poll_) {
    Status status = poll_();
    if (!status.is_ok()) {
      failure_ = status.error();
      stopped_.store(true, std::memory_order_relaxed);
      return status;
    }
  }
  return Status::ok();
}

Status parallel_for(RunControl& control, std::uint64_t n, std::uint64_t grain,
                    const std::function<void(std::uint64_t, std::uint64_t, unsigned)>& body) {
  if (n == 0) return control.poll();
  grain = std::max<std::uint64_t>(grain, 1);
  const std::uint64_t pieces = (n + grain - 1) / grain;
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(control.threads(), pieces));
  std::atomic<std::uint64_t> next{0};
  auto work = [&](unsigned worker) {
    for (;;) {
      if (control.stopped()) return;
      if (worker == 0 && !control.poll().is_ok()) return;
      const std::uint64_t piece = next.fetch_add(1, std::memory_order_relaxed);
      if (piece >= pieces) return;
      const std::uint64_t begin = piece * grain;
      body(begin, std::min(n, begin + grain), worker);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (auto& thread : threads) thread.join();
  return control.poll();
}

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
  offsets->assign(n + 1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ++(*offsets)[keys[i] + 1];
    if (mirror && keys[i] != others[i]) ++(*offsets)[others[i] + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) (*offsets)[v + 1] += (*offsets)[v];
  targets->resize(offsets->back());
  if (!weights.empty()) run_weights->resize(offsets->back());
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

}  // namespace

Result<AlgoGraph> build_algo_graph(std::uint64_t num_vertices, EdgeList edges, bool directed,
                                   std::vector<std::uint64_t> node_ids, RunControl& control) {
  if (num_vertices > kMaxAlgoVertices) {
    return make_error(code::kAlgorithm, "a graph of " + std::to_string(num_vertices) + " vertices is past the " +
                                            std::to_string(kMaxAlgoVertices) + " an algorithm takes");
  }
  if (edges.src.size() != edges.dst.size() || (!edges.weight.empty() && edges.weight.size() != edges.src.size())) {
    return make_error(code::kAlgorithm, "edge arrays of different lengths");
  }
  if (!node_ids.empty() && node_ids.size() != num_vertices) {
    return make_error(code::kAlgorithm, "node ids do not match the vertex count");
  }
  for (std::size_t i = 0; i < edges.src.size(); ++i) {
    if (edges.src[i] >= num_vertices || edges.dst[i] >= num_vertices) {
      return make_error(code::kAlgorithm, "an edge endpoint is outside the graph's " + std::to_string(num_vertices) +
                                              " vertices");
    }
  }
  for (const double w : edges.weight) {
    if (!std::isfinite(w)) return make_error(code::kAlgorithm, "edge weights must be finite numbers, not " + std::to_string(w));
  }
  VLM_TRY(check_algo_memory("graph", algo_graph_bytes(num_vertices, edges.src.size(), directed, !edges.weight.empty()),
                            control));
  AlgoGraph graph;
  graph.num_vertices = num_vertices;
  graph.directed = directed;
  graph.num_edges = edges.src.size();
  graph.node_ids = std::move(node_ids);
  place_runs(num_vertices, edges.src, edges.dst, edges.weight, !directed, &graph.offsets, &graph.targets, &graph.weights);
  if (directed) {
    place_runs(num_vertices, edges.dst, edges.src, edges.weight, false, &graph.in_offsets, &graph.in_sources,
               &graph.in_weights);
  }
  VLM_TRY(control.poll());
  return graph;
}

Result<SimpleGraph> simple_undirected(const AlgoGraph& graph, RunControl& control) {
  const std::uint64_t n = graph.num_vertices;
  // Each vertex's neighbours either way, without itself, sorted and once each.
  std::vector<std::uint64_t> counts(n + 1, 0);
  std::vector<std::vector<Vertex>> pieces;
  SimpleGraph simple;
  simple.num_vertices = n;
  const auto neighbours_of = [&](Vertex v, std::vector<Vertex>* out) {
    out->clear();
    for (std::uint64_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
      if (graph.targets[e] != v) out->push_back(graph.targets[e]);
    }
    if (graph.directed) {
      for (std::uint64_t e = graph.in_offsets[v]; e < graph.in_offsets[v + 1]; ++e) {
        if (graph.in_sources[e] != v) out->push_back(graph.in_sources[e]);
      }
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  };
  VLM_TRY(parallel_for(control, n, 4096, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    std::vector<Vertex> scratch;
    for (std::uint64_t v = begin; v < end; ++v) {
      neighbours_of(static_cast<Vertex>(v), &scratch);
      counts[v + 1] = scratch.size();
    }
  }));
  for (std::uint64_t v = 0; v < n; ++v) counts[v + 1] += counts[v];
  simple.offsets = std::move(counts);
  simple.targets.resize(simple.offsets.back());
  VLM_TRY(parallel_for(control, n, 4096, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    std::vector<Vertex> scratch;
    for (std::uint64_t v = begin; v < end; ++v) {
      neighbours_of(static_cast<Vertex>(v), &scratch);
      std::copy(scratch.begin(), scratch.end(), simple.targets.begin() + static_cast<std::ptrdiff_t>(simple.offsets[v]));
    }
  }));
  return simple;
}

std::uint64_t algo_graph_bytes(std::uint64_t vertices, std::uint64_t edges, bool directed, bool weighted) {
  // Both runs of every edge (an undirected edge is at both ends), the offsets of both, node ids.
  (void)directed;
  const std::uint64_t per_edge = 2 * (sizeof(Vertex) + (weighted ? sizeof(double) : 0));
  return 3 * (vertices + 1) * sizeof(std::uint64_t) + edges * per_edge;
}

Status check_algo_memory(const char* algorithm, std::uint64_t bytes, const RunControl& control) {
  if (bytes <= control.max_memory_bytes) return Status::ok();
  return make_error(code::kAlgorithmMemory, std::string(algorithm) + " needs about " + std::to_string(bytes) +
                                                " bytes, past the bound of " + std::to_string(control.max_memory_bytes) +
                                                " bytes (max_memory_bytes)");
}

}  // namespace velmora::algo
