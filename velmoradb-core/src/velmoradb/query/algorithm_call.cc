/*
 * Binds and runs graph algorithms named in a CALL clause over a bundle's edge stores.
 * choose_stores resolves the `edges` parameter to edge store snapshots and settles the one node
 * class they declare for both ends. algorithm_label passes only that class's label to binding,
 * while open_algorithm_graph also reads `directed` and `weight` and loads the graph. bind_call
 * turns each argument into an AlgoValue through argument_value (and scalar_value for query
 * parameters), derives the label from those values, then checks the YIELD items and adds them to
 * the scope. run_bundle_algorithm opens a catalog at a snapshot and runs the same path without a
 * query.
 */
#include "velmoradb/query/algorithm_call.h"

#include <set>

#include "velmoradb/algo/store_graph.h"

namespace velmora::query {
namespace {

// The edge store snapshots in the order they are named, plus the label of their shared node class
// when they declare one.
struct ChosenStores {
  std::vector<std::shared_ptr<exec::StoreSnapshot>> edges;
  std::optional<std::string> label;
};

Result<ChosenStores> choose_stores(Catalog& catalog, const algo::AlgorithmInfo& algorithm, const algo::AlgoParams& params) {
  VLM_ASSIGN(auto names, algo::param_texts(params, algorithm.name, "edges"));
  // An absent or empty list fails here, so every later step has at least one store.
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
    // A store whose ends both lack a class counts as undeclared; it is not refused on its own.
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
  // The mix can only be judged once all stores are seen: 'knows' declaring Person with 'links'
  // declaring none is refused in either order.
  if (declared.has_value() && undeclared) {
    return make_error(algo::code::kAlgorithm, algorithm.name + ": some edge stores declare the class " + *declared +
                                                  " for their ends and others none");
  }
  if (declared.has_value()) {
    // The label stays empty when no store declares a class, and the vertices then come from edge
    // endpoints.
    VLM_ASSIGN(chosen.label, catalog.label_of_class(*declared));
  }
  return chosen;
}

// A scalar of a parameter as an argument value: integers, floats, booleans, texts, lists of
// integers or of texts.
std::optional<algo::AlgoValue> scalar_value(const arrow::Scalar& scalar) {
  // A null scalar becomes a default AlgoValue, the same as a null literal in argument_value.
  if (!scalar.is_valid) return algo::AlgoValue();
  const arrow::Type::type type = scalar.type->id();
  // Every integer width is cast to int64 and every float width to float64, so algorithms see only
  // two numeric kinds; a failed cast rejects the parameter.
  if (arrow::is_integer(type)) {
    auto cast = scalar.CastTo(arrow::int64());
    if (!cast.ok()) return std::nullopt;
    return algo::AlgoValue(std::static_pointer_cast<arrow::Int64Scalar>(*cast)->value);
  }
  if (arrow::is_floating(type)) {
    auto cast = scalar.CastTo(arrow::float64());
    if (!cast.ok()) return std::nullopt;
    return algo::AlgoValue(std::static_pointer_cast<arrow::DoubleScalar>(*cast)->value);
  }
  if (type == arrow::Type::BOOL) return algo::AlgoValue(static_cast<const arrow::BooleanScalar&>(scalar).value);
  // Only string types pass; binary scalars fall through to nullopt.
  if (arrow::is_base_binary_like(type) && arrow::is_string(type)) {
    return algo::AlgoValue(std::string(static_cast<const arrow::BaseBinaryScalar&>(scalar).view()));
  }
  // Items go through scalar_value recursively, so nulls, floats, booleans or nested lists inside a
  // list reject it, since they are neither int64 nor text. An empty list becomes an empty integer
  // list.
  if (type == arrow::Type::LIST || type == arrow::Type::LARGE_LIST) {
    const auto& list = static_cast<const arrow::BaseListScalar&>(scalar);
    std::vector<std::int64_t> integers;
    std::vector<std::string> texts;
    for (std::int64_t i = 0; i < list.value->length(); ++i) {
      auto item = list.value->GetScalar(i);
      if (!item.ok()) return std::nullopt;
      std::optional<algo::AlgoValue> value = scalar_value(**item);
      if (!value.has_value()) return std::nullopt;
      if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
        integers.push_back(*integer);
      } else if (const auto* text = std::get_if<std::string>(&*value)) {
        texts.push_back(*text);
      } else {
        return std::nullopt;
      }
    }
    // [1, 'a'] is rejected: a list is all integers or all texts.
    if (!integers.empty() && !texts.empty()) return std::nullopt;
    if (!texts.empty()) return algo::AlgoValue(std::move(texts));
    return algo::AlgoValue(std::move(integers));
  }
  return std::nullopt;
}

// Accepts literals, negated numbers, query parameters and lists of them; any other expression kind
// is refused with the query-type code at the expression's span.
Result<algo::AlgoValue> argument_value(const Expression& expression, BindContext& context) {
  const auto refused = [&]() {
    return context.error(code::kQueryType, "a CALL argument is a literal, a parameter or a list of them",
                         expression.span);
  };
  switch (expression.kind) {
    case ExprKind::kLiteral:
      switch (expression.literal_kind) {
        case LiteralKind::kNull: return algo::AlgoValue();
        case LiteralKind::kBool: return algo::AlgoValue(expression.bool_value);
        case LiteralKind::kInteger: return algo::AlgoValue(expression.int_value);
        case LiteralKind::kFloat: return algo::AlgoValue(expression.float_value);
        // A string literal's decoded text is held in `name`.
        case LiteralKind::kString: return algo::AlgoValue(expression.name);
      }
      // Reached only for a literal kind the switch does not list.
      return refused();
    case ExprKind::kUnary: {
      // Only unary minus is taken, so -3 gives the integer -3 and -0.5 the float -0.5; -'a' is
      // refused, and --2 nests to 2.
      if (expression.unary_op != UnaryOp::kNegate) return refused();
      VLM_ASSIGN(algo::AlgoValue inner, argument_value(*expression.children[0], context));
      if (const auto* integer = std::get_if<std::int64_t>(&inner)) return algo::AlgoValue(-*integer);
      if (const auto* number = std::get_if<double>(&inner)) return algo::AlgoValue(-*number);
      return refused();
    }
    case ExprKind::kParameter: {
      // A default iterator keeps a null map from being searched; the null check is repeated before
      // comparing with end().
      const auto found = context.parameters == nullptr ? Parameters::const_iterator() : context.parameters->find(expression.name);
      if (context.parameters == nullptr || found == context.parameters->end()) {
        return context.error(code::kQueryParameter, "missing parameter $" + expression.name, expression.span);
      }
      std::optional<algo::AlgoValue> value = scalar_value(*found->second);
      if (!value.has_value()) {
        return context.error(code::kQueryParameter,
                             "parameter $" + expression.name + " of type " + found->second->type->ToString() +
                                 " cannot be a CALL argument",
                             expression.span);
      }
      return *value;
    }
    // Same rule as scalar_value for lists: all integers or all texts, with [] giving an empty
    // integer list; a bad item is reported at its own span.
    case ExprKind::kList: {
      std::vector<std::int64_t> integers;
      std::vector<std::string> texts;
      for (const ExprNode& child : expression.children) {
        VLM_ASSIGN(algo::AlgoValue item, argument_value(*child, context));
        if (const auto* integer = std::get_if<std::int64_t>(&item)) {
          integers.push_back(*integer);
        } else if (const auto* text = std::get_if<std::string>(&item)) {
          texts.push_back(*text);
        } else {
          return context.error(code::kQueryType, "a list argument of CALL holds integers or texts", child->span);
        }
      }
      if (!integers.empty() && !texts.empty()) {
        return context.error(code::kQueryType, "a list argument of CALL holds integers or texts, not both", expression.span);
      }
      if (!texts.empty()) return algo::AlgoValue(std::move(texts));
      return algo::AlgoValue(std::move(integers));
    }
    default:
      return refused();
  }
}

}  // namespace

// Arguments must be bound before the label, because the label comes from the `edges` value; the
// yields come last, as they need the label and the node store.
Result<BoundCall> bind_call(const CallClause& call, Scope& scope, BindContext& context) {
  BoundCall bound;
  bound.algorithm = algo::find_algorithm(call.procedure);
  if (bound.algorithm == nullptr) {
    VelmoraError unknown = algo::unknown_algorithm(call.procedure);
    return context.error(code::kQueryPattern, unknown.message, call.name_span);
  }
  for (const PropertyEntry& argument : call.arguments) {
    // Each key is bound once. arguments_text gathers the keys as written, joined by ", ", e.g.
    // "edges, directed".
    if (bound.params.contains(argument.key)) {
      return context.error(code::kQueryPattern, "argument " + argument.key + " is given twice", argument.span);
    }
    VLM_ASSIGN(bound.params[argument.key], argument_value(*argument.value, context));
    if (!bound.arguments_text.empty()) bound.arguments_text += ", ";
    bound.arguments_text += argument.key;
  }
  Result<std::optional<std::string>> label = algorithm_label(*context.catalog, *bound.algorithm, bound.params);
  // A store error keeps its code but is reported at the span of the whole CALL clause.
  if (!label.is_ok()) return context.error(label.error().code, label.error().message, call.span);
  std::shared_ptr<exec::StoreSnapshot> nodes;
  // nodes stays null when the stores declare no class.
  if (label.value().has_value()) {
    VLM_ASSIGN(nodes, context.catalog->find_node_store(*label.value()));
  }
  const std::shared_ptr<arrow::Schema> columns = algo::algorithm_schema(*bound.algorithm);
  std::set<std::string> seen;
  for (const YieldItem& item : call.yields) {
    // An unknown column is refused with every column the algorithm's schema has, listed in order.
    if (columns->GetFieldIndex(item.column) < 0) {
      std::string names;
      for (const auto& field : columns->fields()) names += (names.empty() ? "" : ", ") + field->name();
      return context.error(code::kQueryPattern,
                           bound.algorithm->name + " yields " + names + ", not " + item.column, item.span);
    }
    // Two YIELD items cannot bind the same variable, even from different columns.
    if (!seen.insert(item.variable).second) {
      return context.error(code::kQueryPattern, "variable " + item.variable + " is yielded twice", item.span);
    }
    const Variable* existing = scope.find(item.variable);
    const bool is_node = item.column == "node";
    // A name already in scope, as a variable or a path, is accepted only as the node column
    // joining an earlier node variable of the same label. nodes is non-null only when the label
    // has a value, so the dereference follows that check.
    if (existing != nullptr || scope.find_path(item.variable) != nullptr) {
      const bool joinable = is_node && existing != nullptr && existing->kind == VariableKind::kNode && nodes != nullptr &&
                            existing->label == *label.value();
      if (!joinable) {
        return context.error(code::kQueryPattern, "variable " + item.variable + " is already bound", item.span);
      }
      bound.joins_bound_node = true;
    } else if (is_node && nodes != nullptr) {
      scope.add({VariableKind::kNode, item.variable, *label.value(), nodes, item.span});
    } else {
      scope.add({VariableKind::kValue, item.variable, "", nullptr, item.span});
    }
    // Set both for a new node variable and for a joined one.
    if (is_node) bound.node_variable = item.variable;
    bound.yields.emplace_back(item.column, item.variable);
  }
  return bound;
}

// Opens the edge store snapshots through the catalog, but loads no graph.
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
  // Edges stay directed unless the call passes directed: false.
  spec.directed = directed.value_or(true);
  VLM_ASSIGN(spec.weight, algo::param_text(params, algorithm.name, "weight"));
  // A weight given to an unweighted algorithm is refused instead of ignored.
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
  // The name is checked before the bundle is opened, so an unknown algorithm costs no catalog
  // open.
  const algo::AlgorithmInfo* algorithm = algo::find_algorithm(name);
  if (algorithm == nullptr) return algo::unknown_algorithm(name);
  VLM_ASSIGN(std::shared_ptr<Catalog> catalog, Catalog::open(bundle_path, std::move(class_iri_prefix), snapshot_lsn));
  VLM_ASSIGN(AlgorithmGraph opened, open_algorithm_graph(*catalog, *algorithm, params, control));
  // The same params that chose the graph are passed on to the algorithm itself.
  return algo::run_algorithm(*algorithm, opened.graph, params, control);
}

}  // namespace velmora::query
