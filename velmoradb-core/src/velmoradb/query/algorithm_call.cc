#include "velmoradb/query/algorithm_call.h"

#include "velmoradb/algo/store_graph.h"

namespace velmora::query {
namespace {

struct ChosenStores {
  std::vector<std::shared_ptr<exec::StoreSnapshot>> edges;
  std::optional<std::string> label;
};

Result<ChosenStores> choose_stores(Catalog& catalog, const algo::AlgorithmInfo& algorithm, const algo::AlgoParams& params) {
  VLM_ASSIGN(auto names, algo::param_texts(params, algorithm.name, "edges"));
  if (!names.has_value() || names->empty()) {
    return make_error(algo::code::kAlgorithm, algorithm.name + " needs edges: the edge stores to run over, such as {edges: ['knows']}");
  }
  ChosenStores chosen;
  std::optional<std::string> declared;  // the class every store declares for both ends
  bool undeclared = false;
  for (const std::string& name : *names) {
    VLM_ASSIGN(std::shared_ptr<exec::StoreSnapshot> store, catalog.find_edge_store(name));
    if (store == nullptr) {
      return make_error(algo::code::kAlgorithm, algorithm.name + ": no edge store " + quote_name(name) + " in the bundle");
    }
    const StoreManifest& manifest = store->store().manifest;
    if (!manifest.src_class_iri.has_value() && !manifest.dst_class_iri.has_value()) {
      undeclared = true;
    } else if (manifest.src_class_iri != manifest.dst_class_iri) {
      return make_error(algo::code::kAlgorithm,
                        algorithm.name + " runs over the nodes of one class, but " + quote_name(name) + " joins " +
                            manifest.src_class_iri.value_or("any class") + " to " + manifest.dst_class_iri.value_or("any class"));
    } else if (declared.has_value() && *declared != *manifest.src_class_iri) {
      return make_error(algo::code::kAlgorithm, algorithm.name + " runs over the nodes of one class, but the edge stores join " +
                                                    *declared + " and " + *manifest.src_class_iri);
    } else {
      declared = manifest.src_class_iri;
    }
    chosen.edges.push_back(std::move(store));
  }
  if (declared.has_value() && undeclared) {
    return make_error(algo::code::kAlgorithm, algorithm.name + ": some edge stores declare the class " + *declared +
                                                  " for their ends and others none");
  }
  if (declared.has_value()) {
    VLM_ASSIGN(chosen.label, catalog.label_of_class(*declared));
  }
  return chosen;
}

}  // namespace

Result<std::optional<std::string>> algorithm_label(Catalog& catalog, const algo::AlgorithmInfo& algorithm,
                                                   const algo::AlgoParams& params) {
  VLM_ASSIGN(ChosenStores chosen, choose_stores(catalog, algorithm, params));
  return chosen.label;
}

Result<AlgorithmGraph> open_algorithm_graph(Catalog& catalog, const algo::AlgorithmInfo& algorithm,
                                            const algo::AlgoParams& params, algo::RunControl& control) {
  VLM_ASSIGN(ChosenStores chosen, choose_stores(catalog, algorithm, params));
  algo::StoreGraphSpec spec;
  spec.edges = std::move(chosen.edges);
  if (chosen.label.has_value()) {
    VLM_ASSIGN(spec.nodes, catalog.find_node_store(*chosen.label));
  }
  VLM_ASSIGN(auto directed, algo::param_bool(params, algorithm.name, "directed"));
  spec.directed = directed.value_or(true);
  VLM_ASSIGN(spec.weight, algo::param_text(params, algorithm.name, "weight"));
  if (spec.weight.has_value() && !algorithm.weighted) {
    return make_error(algo::code::kAlgorithm, algorithm.name + " takes no weight: its answer does not depend on one");
  }
  AlgorithmGraph opened;
  VLM_ASSIGN(opened.graph, algo::load_store_graph(spec, control));
  opened.label = std::move(chosen.label);
  return opened;
}

Result<std::shared_ptr<arrow::RecordBatch>> run_bundle_algorithm(std::string_view bundle_path, std::string_view name,
                                                                 const algo::AlgoParams& params,
                                                                 std::optional<std::uint64_t> snapshot_lsn,
                                                                 std::string class_iri_prefix,
                                                                 algo::RunControl& control) {
  const algo::AlgorithmInfo* algorithm = algo::find_algorithm(name);
  if (algorithm == nullptr) return algo::unknown_algorithm(name);
  VLM_ASSIGN(std::shared_ptr<Catalog> catalog, Catalog::open(bundle_path, std::move(class_iri_prefix), snapshot_lsn));
  VLM_ASSIGN(AlgorithmGraph opened, open_algorithm_graph(*catalog, *algorithm, params, control));
  return algo::run_algorithm(*algorithm, opened.graph, params, control);
}

}  // namespace velmora::query
