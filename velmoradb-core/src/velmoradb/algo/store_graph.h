// An algorithm graph from edge stores at one snapshot: the edges visible then, between the nodes
// visible then, as the query's expansions see them.
//
// With a node store (the class the edge stores declare for both ends), its live nodes are the
// vertices, isolated ones included, and an edge to a node not live then is left out. Without one,
// the vertices are the endpoints of the visible edges.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/algo/algo_graph.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::algo {

struct StoreGraphSpec {
  std::vector<std::shared_ptr<exec::StoreSnapshot>> edges;
  std::shared_ptr<exec::StoreSnapshot> nodes;  // or null
  bool directed = true;
  std::optional<std::string> weight;  // a numeric property every edge store has
};

Result<AlgoGraph> load_store_graph(const StoreGraphSpec& spec, RunControl& control);

}  // namespace velmora::algo
