// An algorithm called on a bundle's stores: the graph its parameters name, opened through the
// query's catalog at the query's snapshot, and the algorithm run over it.
//
//   edges     the edge stores by local name (one text or a list; required)
//   directed  false drops the direction (default true)
//   weight    a numeric property every named edge store has; the weighted algorithms use it
//
// The vertices are the live nodes of the class the edge stores declare for both ends (the
// label), or, when they declare none, the endpoints of the visible edges. Stores that declare
// different classes are refused: an algorithm runs over the nodes of one class.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoradb/algo/registry.h"
#include "velmoradb/query/ast.h"
#include "velmoradb/query/binder.h"
#include "velmoradb/query/catalog.h"

namespace velmora::query {

struct AlgorithmGraph {
  algo::AlgoGraph graph;
  std::optional<std::string> label;  // the node store the vertices are nodes of
};

Result<AlgorithmGraph> open_algorithm_graph(Catalog& catalog, const algo::AlgorithmInfo& algorithm,
                                            const algo::AlgoParams& params, algo::RunControl& control);

// The label the algorithm's vertices carry, without loading the graph (for binding).
Result<std::optional<std::string>> algorithm_label(Catalog& catalog, const algo::AlgorithmInfo& algorithm,
                                                   const algo::AlgoParams& params);

// A CALL clause bound: the algorithm, its arguments as values, and what it yields under which
// variable. The yielded node binds a node variable of the label (when the stores declare one),
// the other columns plain values; a variable already bound must be the node, and is joined on.
struct BoundCall {
  const algo::AlgorithmInfo* algorithm = nullptr;
  algo::AlgoParams params;
  std::vector<std::pair<std::string, std::string>> yields;  // (column, variable)
  std::string node_variable;                                // "" when node is not yielded
  bool joins_bound_node = false;                            // node_variable was bound before
  std::string arguments_text;
};
Result<BoundCall> bind_call(const CallClause& call, Scope& scope, BindContext& context);

// Opens the bundle at the snapshot, the graph, and runs the algorithm `name`.
Result<std::shared_ptr<arrow::RecordBatch>> run_bundle_algorithm(std::string_view bundle_path, std::string_view name,
                                                                 const algo::AlgoParams& params,
                                                                 std::optional<std::uint64_t> snapshot_lsn,
                                                                 std::string class_iri_prefix,
                                                                 algo::RunControl& control);

}  // namespace velmora::query
