/*
 * Builds an AlgoGraph from the snapshots of one or more edge stores. visible_edges reads each
 * store's visible edges by node id, with an optional numeric weight per edge. load_store_graph
 * then picks the vertex set, either the node store's visible ids or every endpoint, maps each node
 * id to a dense vertex index and passes the translated edge list and the ids to build_algo_graph.
 * Visibility is ensured on each snapshot before its adjacency or visible() is used.
 */
#include "velmoradb/algo/store_graph.h"

#include <arrow/compute/api.h>

#include <algorithm>

namespace velmora::algo {
namespace {

// Marks ids that have no vertex in the dense map.
constexpr Vertex kNoVertex = ~Vertex{0};

// One store's edges by node id as parallel vectors; weight stays empty when no weight property is
// asked for.
struct StoreEdges {
  std::vector<std::uint64_t> src;
  std::vector<std::uint64_t> dst;
  std::vector<double> weight;
};

// The visible edges of one store, with their weights.
Result<StoreEdges> visible_edges(exec::StoreSnapshot& edges, const std::optional<std::string>& weight) {
  VLM_TRY(edges.ensure_visibility());
  VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, edges.adjacency());
  std::shared_ptr<arrow::DoubleArray> weights;
  if (weight.has_value()) {
    VLM_ASSIGN(std::shared_ptr<arrow::Array> column, edges.column(*weight));
    // Any integer or floating column is accepted and cast to float64, so an integer weight 3
    // becomes 3.0.
    if (!arrow::is_integer(column->type_id()) && !arrow::is_floating(column->type_id())) {
      return make_error(code::kAlgorithm, "the weight " + quote_name(*weight) + " of " +
                                              quote_name(edges.store().manifest.local_name) + " is " +
                                              column->type()->ToString() + ", not a number");
    }
    auto cast = arrow::compute::Cast(*column, arrow::float64());
    if (!cast.ok()) return make_error(code::kAlgorithm, "weight " + quote_name(*weight) + ": " + cast.status().ToString());
    weights = std::static_pointer_cast<arrow::DoubleArray>(*cast);
  }
  StoreEdges out;
  // weights is indexed by edge id. An edge not visible at the snapshot is skipped before its
  // weight is read, so a null weight on such an edge causes no error.
  const auto take = [&](std::uint64_t src, std::uint64_t dst, std::uint64_t eid) -> Status {
    if (!edges.visible(eid)) return Status::ok();
    if (weights != nullptr) {
      // An edge id past the column's end is reported the same way as a null weight.
      if (eid >= static_cast<std::uint64_t>(weights->length()) || weights->IsNull(static_cast<std::int64_t>(eid))) {
        return make_error(code::kAlgorithm, "the weight " + quote_name(*weight) + " of edge " + std::to_string(eid) + " of " +
                                                quote_name(edges.store().manifest.local_name) + " is null");
      }
      out.weight.push_back(weights->Value(static_cast<std::int64_t>(eid)));
    }
    out.src.push_back(src);
    out.dst.push_back(dst);
    return Status::ok();
  };
  // Edges are read from the forward adjacency arrays and then from the tail arrays.
  const AdjacencyDirection& forward = adjacency->out;
  for (std::uint64_t v = 0; v < forward.num_vertices; ++v) {
    for (std::uint64_t e = forward.offsets[v]; e < forward.offsets[v + 1]; ++e) {
      VLM_TRY(take(v, forward.neighbors[e], forward.eids[e]));
    }
  }
  for (std::size_t i = 0; i < adjacency->tail_eid.size(); ++i) {
    VLM_TRY(take(adjacency->tail_src[i], adjacency->tail_dst[i], adjacency->tail_eid[i]));
  }
  return out;
}

}  // namespace

Result<AlgoGraph> load_store_graph(const StoreGraphSpec& spec, RunControl& control) {
  std::vector<StoreEdges> per_store;
  std::uint64_t total = 0;
  for (const auto& edges : spec.edges) {
    VLM_ASSIGN(StoreEdges loaded, visible_edges(*edges, spec.weight));
    total += loaded.src.size();
    per_store.push_back(std::move(loaded));
    // Polls for cancellation once per store loaded.
    VLM_TRY(control.poll());
  }
  // The vertices: live nodes of the node store, else every endpoint; `dense` maps an id to its vertex.
  std::vector<std::uint64_t> node_ids;
  if (spec.nodes != nullptr) {
    VLM_TRY(spec.nodes->ensure_visibility());
    // Ids are scanned in ascending order, so node_ids comes out sorted here, as in the other
    // branch.
    for (std::uint64_t id = 0; id < spec.nodes->id_limit(); ++id) {
      if (spec.nodes->visible(id)) node_ids.push_back(id);
    }
  } else {
    for (const StoreEdges& edges : per_store) {
      node_ids.insert(node_ids.end(), edges.src.begin(), edges.src.end());
      node_ids.insert(node_ids.end(), edges.dst.begin(), edges.dst.end());
    }
    // Sorting and deduplicating gives each endpoint id exactly one vertex, in ascending id order.
    std::sort(node_ids.begin(), node_ids.end());
    node_ids.erase(std::unique(node_ids.begin(), node_ids.end()), node_ids.end());
  }
  if (node_ids.size() > kMaxAlgoVertices) return make_error(code::kAlgorithm, "too many vertices for an algorithm graph");
  // The estimate also counts the dense map, which has one slot for every id up to the largest, not
  // one per vertex.
  VLM_TRY(check_algo_memory("graph", algo_graph_bytes(node_ids.size(), total, spec.directed, spec.weight.has_value()) +
                                         (node_ids.empty() ? 0 : node_ids.back() + 1) * sizeof(Vertex),
                            control));
  // For example, node_ids {3, 7, 10} gives dense a size of 11, with dense[3]=0, dense[7]=1,
  // dense[10]=2 and kNoVertex everywhere else.
  std::vector<Vertex> dense(node_ids.empty() ? 0 : node_ids.back() + 1, kNoVertex);
  for (std::size_t i = 0; i < node_ids.size(); ++i) dense[node_ids[i]] = static_cast<Vertex>(i);
  // Ids beyond the map's end, such as an endpoint above every live node id, also map to kNoVertex.
  const auto vertex = [&](std::uint64_t id) { return id < dense.size() ? dense[id] : kNoVertex; };
  EdgeList list;
  list.src.reserve(total);
  list.dst.reserve(total);
  if (spec.weight.has_value()) list.weight.reserve(total);
  for (StoreEdges& edges : per_store) {
    for (std::size_t i = 0; i < edges.src.size(); ++i) {
      const Vertex a = vertex(edges.src[i]);
      const Vertex b = vertex(edges.dst[i]);
      if (a == kNoVertex || b == kNoVertex) continue;  // an end not live at the snapshot
      list.src.push_back(a);
      list.dst.push_back(b);
      if (spec.weight.has_value()) list.weight.push_back(edges.weight[i]);
    }
    // Frees each store's edges as soon as they are translated, so the loaded edges and the edge
    // list are not both held in full.
    edges = StoreEdges();
  }
  const std::uint64_t count = node_ids.size();
  // node_ids goes along so that each vertex can be mapped back to its node id.
  return build_algo_graph(count, std::move(list), spec.directed, std::move(node_ids), control);
}

}  // namespace velmora::algo
