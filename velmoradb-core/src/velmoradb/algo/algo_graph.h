// The graph the algorithms run over: dense vertices [0, n), each with the node id it stands for,
// and compressed sparse rows of its edges, with optional edge weights.
//
//   RunControl          the worker threads an algorithm may use, and the query's stop check
//   parallel_for        splits [0, n) into pieces the workers take in turn
//   AlgoGraph           out runs (all edges, both ways, when undirected) and, when directed, in runs
//   build_algo_graph    from an edge list; a self loop of an undirected graph is in its run once
//   SimpleGraph         direction dropped, parallel edges once, self loops gone, runs sorted: the
//                       graph of k-core, triangles and clustering
//   check_algo_memory   the bytes an algorithm will hold against the bound, before it runs
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora::algo {

using Vertex = std::uint32_t;

namespace code {
// A refused algorithm call: an unknown name or parameter, a value out of range.
inline constexpr const char* kAlgorithm = "VLM-7090";
// An algorithm whose memory would pass the bound it runs under.
inline constexpr const char* kAlgorithmMemory = "VLM-7091";
}  // namespace code

// The most vertices an algorithm graph holds (ids are 32 bits inside the algorithms).
inline constexpr std::uint64_t kMaxAlgoVertices = 0xFFFFFFFEULL;

class RunControl {
 public:
  // `threads` 0 means the cores available. `poll` runs on the calling thread only, now and then;
  // an error from it stops the run and is what the algorithm returns.
  explicit RunControl(unsigned threads = 0, std::function<Status()> poll = {});
  unsigned threads() const { return threads_; }
  // The calling thread: runs the poll. Any thread: whether the run must stop.
  Status poll();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  std::uint64_t max_memory_bytes = 8ULL << 30;

 private:
  unsigned threads_;
  std::function<Status()> poll_;
  std::atomic<bool> stopped_{false};
  std::optional<VelmoraError> failure_;
};

// Calls body(begin, end, worker) over pieces of [0, n) of about `grain` items, on up to
// control.threads() threads (the caller is worker 0 and polls between its pieces). Returns the
// poll's error once it stopped the run; the workers then leave their loops.
Status parallel_for(RunControl& control, std::uint64_t n, std::uint64_t grain,
                    const std::function<void(std::uint64_t, std::uint64_t, unsigned)>& body);

struct EdgeList {
  std::vector<Vertex> src;
  std::vector<Vertex> dst;
  std::vector<double> weight;  // one per edge, or empty: every edge weighs 1
};

struct AlgoGraph {
  std::uint64_t num_vertices = 0;
  bool directed = true;
  std::vector<std::uint64_t> offsets{0};  // out runs (undirected: every edge at both ends)
  std::vector<Vertex> targets;
  std::vector<double> weights;  // beside targets, or empty
  std::vector<std::uint64_t> in_offsets{0};  // directed only: in runs
  std::vector<Vertex> in_sources;
  std::vector<double> in_weights;
  std::vector<std::uint64_t> node_ids;  // ascending; empty: a vertex is its own node id
  std::uint64_t num_edges = 0;          // edges as given (an undirected edge once)

  bool weighted() const { return !weights.empty(); }
  std::uint64_t node_id(Vertex v) const { return node_ids.empty() ? v : node_ids[v]; }
  std::optional<Vertex> vertex_of(std::uint64_t node) const;
  double weight_at(std::uint64_t position) const { return weights.empty() ? 1.0 : weights[position]; }
  double in_weight_at(std::uint64_t position) const { return in_weights.empty() ? 1.0 : in_weights[position]; }
  // In runs of a directed graph, out runs of an undirected one.
  const std::vector<std::uint64_t>& reverse_offsets() const { return directed ? in_offsets : offsets; }
  const std::vector<Vertex>& reverse_targets() const { return directed ? in_sources : targets; }
  double reverse_weight_at(std::uint64_t position) const { return directed ? in_weight_at(position) : weight_at(position); }
};

// Vertices [0, num_vertices); `node_ids` empty or one ascending id per vertex. Endpoints must be
// below num_vertices, weights finite (VLM-7090 otherwise).
Result<AlgoGraph> build_algo_graph(std::uint64_t num_vertices, EdgeList edges, bool directed,
                                   std::vector<std::uint64_t> node_ids, RunControl& control);

// The same from runs already grouped by source (an adjacency file): vertex v's edges go to
// neighbors[offsets[v] .. offsets[v + 1]), weighed by `weights` (empty or one per edge). The
// runs must be checked beforehand (in order, every id below num_vertices).
Result<AlgoGraph> build_algo_graph_from_runs(std::uint64_t num_vertices, std::span<const std::uint64_t> offsets,
                                             std::span<const std::uint64_t> neighbors, std::span<const double> weights,
                                             bool directed, RunControl& control);

struct SimpleGraph {
  std::uint64_t num_vertices = 0;
  std::vector<std::uint64_t> offsets{0};
  std::vector<Vertex> targets;
  std::uint64_t degree(Vertex v) const { return offsets[v + 1] - offsets[v]; }
};
Result<SimpleGraph> simple_undirected(const AlgoGraph& graph, RunControl& control);

// The bytes of a graph of `vertices` and `edges` (as given) once built.
std::uint64_t algo_graph_bytes(std::uint64_t vertices, std::uint64_t edges, bool directed, bool weighted);
// VLM-7091 naming the algorithm, its estimate and the bound when `bytes` passes it.
Status check_algo_memory(const char* algorithm, std::uint64_t bytes, const RunControl& control);

}  // namespace velmora::algo
