/*
 * Binds parsed query syntax against the catalog and the variables already in scope. bind_match
 * resolves a MATCH clause into nodes and steps over edge stores, works out missing node labels
 * from the classes each edge store declares, checks and orients each step, and then adds the new
 * node, relationship and path entries to the Scope. ExpressionBinder turns expressions into exec
 * expressions built from literals, column references and named function calls. While it does so it
 * folds constants, records which variables and properties were read, and gathers aggregates into a
 * list it shares with its caller. Errors go through BindContext::error, so each one carries the
 * query text and the source span of the syntax that failed.
 */
#include "velmoradb/query/binder.h"

#include <algorithm>
#include <cctype>

#include "velmoradb/core/storage.h"
#include "velmoradb/query/source.h"

namespace velmora::query {
namespace {

// Lower-cases ASCII only, byte by byte, so function names match without regard to case. For
// example, COUNT, Count and count all map to the same aggregate.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quote_label(std::string_view name) { return quote_name(name); }

// Expects a name that is already lower-cased, and returns nullopt for any name that is not an
// aggregate.
std::optional<exec::AggregateFunction> aggregate_function(std::string_view lowered) {
  if (lowered == "count") return exec::AggregateFunction::kCount;
  if (lowered == "sum") return exec::AggregateFunction::kSum;
  if (lowered == "min") return exec::AggregateFunction::kMin;
  if (lowered == "max") return exec::AggregateFunction::kMax;
  if (lowered == "avg") return exec::AggregateFunction::kAvg;
  if (lowered == "collect") return exec::AggregateFunction::kCollect;
  return std::nullopt;
}

// The AND-joined parts of a condition.
void split_conjuncts(const Expression& expression, std::vector<const Expression*>& out) {
  // Nested ANDs are flattened left to right: ((a AND b) AND c) gives [a, b, c]. The pointers point
  // into the syntax tree, so the tree must outlive the list.
  if (expression.kind == ExprKind::kBinary && expression.binary_op == BinaryOp::kAnd) {
    split_conjuncts(*expression.children[0], out);
    split_conjuncts(*expression.children[1], out);
    return;
  }
  out.push_back(&expression);
}

bool has_field(const arrow::Schema& schema, std::string_view name) {
  for (const auto& field : schema.fields()) {
    if (field->name() == name) return true;
  }
  return false;
}

// Builds the comma-separated property names for error messages. Fields whose names start with '_'
// are left out.
std::string field_list(const arrow::Schema& schema) {
  std::string out;
  for (const auto& field : schema.fields()) {
    if (field->name().starts_with("_")) continue;
    if (!out.empty()) out += ", ";
    out += field->name();
  }
  return out;
}

}  // namespace

VelmoraError BindContext::error(const char* error_code, std::string message, SourceSpan span) const {
  return query_error(error_code, std::move(message), text, span);
}

// Returns nullptr when the name is not bound as a variable. Path names are looked up separately
// through find_path.
const Variable* Scope::find(std::string_view name) const {
  auto found = variables_.find(name);
  return found == variables_.end() ? nullptr : &found->second;
}

const BoundPath* Scope::find_path(std::string_view name) const {
  auto found = paths_.find(name);
  return found == paths_.end() ? nullptr : &found->second;
}

// --- patterns -------------------------------------------------------------------------------

namespace {

// One entry per node variable in a clause. in_scope marks a variable bound by an earlier clause,
// whose label and store are already fixed.
struct NodeSlot {
  std::string name;
  std::string label;  // empty until known
  bool in_scope = false;
  SourceSpan span;
};

// The declared endpoint labels of an edge store, as seen from the pattern's left and right.
struct EndpointLabels {
  // nullopt when the store's manifest declares no class for that end.
  std::optional<std::string> src;
  std::optional<std::string> dst;
};

}  // namespace

// The clause is bound in passes. The first pass names the slots and looks up the stores, the
// second fills in labels from declared classes, the third checks labels against those classes and
// picks directions, and the last adds the results to the scope. Nothing is added to the scope
// until every check has passed, so a failing clause leaves the scope as it was.
Result<BoundMatch> bind_match(const MatchClause& clause, Scope& scope, BindContext& context) {
  BoundMatch bound;
  bound.optional = clause.optional;
  bound.span = clause.span;
  // Keyed by variable name. An anonymous node gets a fresh name, and each repeated use of a name
  // shares one slot.
  std::map<std::string, NodeSlot, std::less<>> nodes;

  auto node_slot = [&](const NodePattern& pattern) -> Result<std::string> {
    if (pattern.labels.size() > 1) {
      return context.error(code::kQueryPattern, "a node pattern may name one label, not " +
                                                    std::to_string(pattern.labels.size()),
                           pattern.span);
    }
    std::string name = pattern.variable.empty() ? context.fresh_name("n") : pattern.variable;
    // operator[] creates an empty slot on first use, and the empty name marks that first visit.
    NodeSlot& slot = nodes[name];
    if (slot.name.empty()) {
      slot.name = name;
      slot.span = pattern.span;
      // A variable from an earlier clause must be a node, and its label is carried over from that
      // clause.
      if (const Variable* existing = scope.find(name)) {
        if (existing->kind != VariableKind::kNode) {
          return context.error(code::kQueryPattern, "variable " + name + " is not a node", pattern.span);
        }
        slot.label = existing->label;
        slot.in_scope = true;
      } else if (scope.find_path(name) != nullptr) {
        return context.error(code::kQueryPattern, "variable " + name + " is a path, not a node", pattern.span);
      }
      // Each name is listed once, in the order it first appears, including names already in scope.
      bound.node_variables.push_back(name);
    }
    if (!pattern.labels.empty()) {
      const std::string& label = pattern.labels.front();
      // A second label on the same variable must match the first. For example, (a:Person) then
      // (a:Company) fails.
      if (!slot.label.empty() && slot.label != label) {
        return context.error(code::kQueryPattern,
                             "variable " + name + " is " + quote_label(slot.label) + ", not " + quote_label(label),
                             pattern.span);
      }
      slot.label = label;
    }
    for (const PropertyEntry& entry : pattern.properties) {
      // Each inline property becomes a condition that refers to the value expression in the syntax
      // tree. The condition holds a pointer to that expression and does not copy it.
      bound.property_conditions.push_back({name, entry.key, entry.value.get(), entry.span});
    }
    return name;
  };

  // Names, explicit labels and relationship stores.
  struct StepSlot {
    const RelPattern* pattern;
    BoundStep step;
    EndpointLabels declared;
  };
  // One list of step slots for each comma-separated pattern.
  std::vector<std::vector<StepSlot>> steps(clause.patterns.size());
  // Tracks the relationship names used within this clause, so that the same name used twice is
  // caught.
  std::set<std::string> relationship_names;
  std::vector<std::string> starts;
  for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
    const PathPattern& path = clause.patterns[p];
    VLM_ASSIGN(std::string left, node_slot(path.start));
    starts.push_back(left);
    for (const PathStep& path_step : path.steps) {
      const RelPattern& rel = path_step.relationship;
      VLM_ASSIGN(std::string right, node_slot(path_step.node));
      if (rel.types.empty()) {
        return context.error(code::kQueryPattern, "a relationship pattern needs a type, as in -[:KNOWS]->", rel.span);
      }
      if (rel.types.size() > 1) {
        return context.error(code::kQueryUnsupported,
                             "several relationship types in one pattern ([:A|B]) are not supported", rel.span);
      }
      const std::string& type = rel.types.front();
      // Lookup can fail with an error of its own. An unknown type comes back as nullptr and is
      // reported on the next line.
      VLM_ASSIGN(std::shared_ptr<exec::StoreSnapshot> edges, context.catalog->find_edge_store(type));
      if (edges == nullptr) {
        return context.error(code::kQueryUnknownType, "unknown relationship type " + quote_label(type), rel.span);
      }
      StepSlot slot{&rel, {}, {}};
      BoundStep& step = slot.step;
      step.rel_named = !rel.variable.empty();
      step.rel = step.rel_named ? rel.variable : context.fresh_name("r");
      // A named relationship is rejected when its name is already in the scope, is already used
      // for a relationship in this clause, or belongs to a node seen so far in this clause.
      if (step.rel_named && (scope.find(step.rel) != nullptr || !relationship_names.insert(step.rel).second ||
                             nodes.contains(step.rel))) {
        return context.error(code::kQueryPattern, "relationship variable " + step.rel + " is already bound",
                             rel.span);
      }
      step.edges = edges;
      // The undirected form -[...]- maps to kBoth, which the label pass may later narrow.
      step.direction = rel.direction == Direction::kOut  ? exec::ExpandDirection::kOut
                       : rel.direction == Direction::kIn ? exec::ExpandDirection::kIn
                                                         : exec::ExpandDirection::kBoth;
      step.variable_length = rel.variable_length;
      step.shortest = rel.shortest;
      step.left = left;
      step.right = right;
      step.span = rel.span;
      if (rel.variable_length) {
        // A missing upper bound is rejected, while a missing lower bound defaults to 1. Both
        // bounds must be integer literals or parameters that bind_count accepts.
        if (rel.max_hops == nullptr) {
          return context.error(code::kQueryPattern,
                               "a variable-length relationship needs an upper bound of at most " +
                                   std::to_string(kMaxHops) + ", as in *1..3",
                               rel.span);
        }
        std::uint64_t min_hops = 1;
        if (rel.min_hops != nullptr) {
          VLM_ASSIGN(min_hops, bind_count(*rel.min_hops, context, "a hop bound"));
        }
        VLM_ASSIGN(std::uint64_t max_hops, bind_count(*rel.max_hops, context, "a hop bound"));
        // For example, *0..3 and *3..2 are rejected, as is any upper bound above kMaxHops. Once
        // past this check, both bounds fit in 32 bits.
        if (min_hops < 1 || min_hops > max_hops || max_hops > kMaxHops) {
          return context.error(code::kQueryPattern,
                               "variable-length bounds must satisfy 1 <= lo <= hi <= " + std::to_string(kMaxHops) +
                                   ", not " + std::to_string(min_hops) + ".." + std::to_string(max_hops),
                               rel.span);
        }
        step.min_hops = static_cast<std::uint32_t>(min_hops);
        step.max_hops = static_cast<std::uint32_t>(max_hops);
        // A named path with a variable-length step gets an extra column holding the nodes of the
        // walk, which nodes(p) reads.
        if (!path.path_variable.empty()) step.nodes_column = context.fresh_name("walk");
      }
      if (step.shortest && !step.variable_length) {
        return context.error(code::kQueryPattern, "SHORTEST needs a variable-length relationship", rel.span);
      }
      for (const PropertyEntry& entry : rel.properties) {
        if (rel.variable_length) {
          return context.error(code::kQueryUnsupported,
                               "properties on a variable-length relationship are not supported", entry.span);
        }
        // Forced on so that the relationship column stays available for the property condition.
        step.rel_named = true;  // its column is needed for the condition
        bound.property_conditions.push_back({step.rel, entry.key, entry.value.get(), entry.span});
      }
      // The declared classes are turned into labels here, once per step, for use by the label
      // passes below.
      const StoreManifest& manifest = edges->store().manifest;
      if (manifest.src_class_iri.has_value()) {
        VLM_ASSIGN(slot.declared.src, context.catalog->label_of_class(*manifest.src_class_iri));
      }
      if (manifest.dst_class_iri.has_value()) {
        VLM_ASSIGN(slot.declared.dst, context.catalog->label_of_class(*manifest.dst_class_iri));
      }
      steps[p].push_back(std::move(slot));
      // The next step starts from this step's right node, which chains the steps into one path.
      left = right;
    }
  }

  // Endpoint labels from declared classes, until nothing changes.
  auto side_labels = [](const StepSlot& slot) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    // Maps the declared source and target to the left and right of the pattern. For a store from
    // Person to Company, (c)<-[:T]-(p) is kIn and gives Company on the left and Person on the
    // right. kBoth gives labels only when both ends declare the same class.
    switch (slot.step.direction) {
      case exec::ExpandDirection::kOut:
        return {slot.declared.src, slot.declared.dst};
      case exec::ExpandDirection::kIn:
        return {slot.declared.dst, slot.declared.src};
      case exec::ExpandDirection::kBoth:
        if (slot.declared.src == slot.declared.dst) return {slot.declared.src, slot.declared.dst};
        return {std::nullopt, std::nullopt};
    }
    return {std::nullopt, std::nullopt};
  };
  // Only empty labels are filled, and none is overwritten, so the loop ends once a full pass
  // changes nothing. Labels written in the pattern, or carried over from an earlier clause, take
  // precedence over the declared classes.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& path_steps : steps) {
      for (StepSlot& slot : path_steps) {
        auto [left_label, right_label] = side_labels(slot);
        NodeSlot& left = nodes[slot.step.left];
        NodeSlot& right = nodes[slot.step.right];
        if (left.label.empty() && left_label) {
          left.label = *left_label;
          changed = true;
        }
        if (right.label.empty() && right_label) {
          right.label = *right_label;
          changed = true;
        }
      }
    }
  }
  // Labels against declared classes; either orientation between two classes takes the one the
  // labels give.
  for (auto& path_steps : steps) {
    for (StepSlot& slot : path_steps) {
      BoundStep& step = slot.step;
      const NodeSlot& left = nodes[step.left];
      const NodeSlot& right = nodes[step.right];
      const std::string type = slot.pattern->types.front();
      // The step records both declared endpoint labels only when both ends declare a class.
      if (slot.declared.src && slot.declared.dst) {
        step.src_label = slot.declared.src;
        step.dst_label = slot.declared.dst;
      }
      // Here each end that has a label only needs to be one of the two classes. The continue skips
      // the orientation and side checks below.
      if (step.direction == exec::ExpandDirection::kBoth && step.variable_length && slot.declared.src &&
          slot.declared.dst && slot.declared.src != slot.declared.dst) {
        // An undirected walk between two classes alternates between them: either end may be
        // either class.
        for (const NodeSlot* end : {&left, &right}) {
          if (!end->label.empty() && end->label != *slot.declared.src && end->label != *slot.declared.dst) {
            return context.error(code::kQueryPattern,
                                 "relationship type " + quote_label(type) + " connects " +
                                     quote_label(*slot.declared.src) + " and " + quote_label(*slot.declared.dst) +
                                     ", not " + quote_label(end->label),
                                 end->span);
          }
        }
        continue;
      }
      // An undirected fixed step between two different classes is turned into kOut or kIn to match
      // the labels. For a store from Person to Company, (p:Person)-[:T]-(c:Company) becomes kOut.
      // When either end has no label the step stays kBoth, and side_labels then gives nothing to
      // check.
      if (step.direction == exec::ExpandDirection::kBoth && slot.declared.src && slot.declared.dst &&
          slot.declared.src != slot.declared.dst) {
        if (left.label == *slot.declared.src && right.label == *slot.declared.dst) {
          step.direction = exec::ExpandDirection::kOut;
        } else if (left.label == *slot.declared.dst && right.label == *slot.declared.src) {
          step.direction = exec::ExpandDirection::kIn;
        } else if (!left.label.empty() && !right.label.empty()) {
          return context.error(code::kQueryPattern,
                               "relationship type " + quote_label(type) + " connects " + quote_label(*slot.declared.src) +
                                   " to " + quote_label(*slot.declared.dst) + ", not " + quote_label(left.label) + " and " +
                                   quote_label(right.label),
                               step.span);
        }
      }
      // side_labels is computed again after the possible change of direction, so the check uses
      // the final orientation.
      auto [left_label, right_label] = side_labels(slot);
      if (left_label && !left.label.empty() && left.label != *left_label) {
        return context.error(code::kQueryPattern,
                             "relationship type " + quote_label(type) + " connects " + quote_label(*left_label) + ", not " +
                                 quote_label(left.label),
                             left.span);
      }
      if (right_label && !right.label.empty() && right.label != *right_label) {
        return context.error(code::kQueryPattern,
                             "relationship type " + quote_label(type) + " connects " + quote_label(*right_label) + ", not " +
                                 quote_label(right.label),
                             right.span);
      }
    }
  }

  // Node variables into the scope.
  for (const std::string& name : bound.node_variables) {
    // Variables bound by an earlier clause are skipped. Every other node must by now have a label
    // that names a node store.
    NodeSlot& slot = nodes[name];
    if (slot.in_scope) continue;
    if (slot.label.empty()) {
      return context.error(code::kQueryPattern,
                           "node " + (name.starts_with("#") ? std::string("pattern") : name) +
                               " needs a label: no relationship type next to it declares its class",
                           slot.span);
    }
    VLM_ASSIGN(std::shared_ptr<exec::StoreSnapshot> store, context.catalog->find_node_store(slot.label));
    if (store == nullptr) {
      return context.error(code::kQueryUnknownLabel, "unknown label " + quote_label(slot.label), slot.span);
    }
    scope.add({VariableKind::kNode, name, slot.label, store, slot.span});
  }
  // Relationships enter the scope only after all nodes. A variable-length step binds a list of
  // relationships, not a single relationship.
  for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
    BoundPath path;
    path.path_variable = clause.patterns[p].path_variable;
    path.span = clause.patterns[p].span;
    path.start = starts[p];
    for (StepSlot& slot : steps[p]) {
      const BoundStep& step = slot.step;
      scope.add({step.variable_length ? VariableKind::kRelationshipList : VariableKind::kRelationship, step.rel,
                 slot.pattern->types.front(), step.edges, step.span});
      path.steps.push_back(step);
    }
    if (!path.path_variable.empty()) {
      // The path name must not clash with any variable or path, including the relationships just
      // added.
      if (scope.find(path.path_variable) != nullptr || scope.find_path(path.path_variable) != nullptr) {
        return context.error(code::kQueryPattern, "variable " + path.path_variable + " is already bound",
                             path.span);
      }
    }
    bound.paths.push_back(std::move(path));
  }
  // WHERE is kept as its separate AND-joined parts.
  if (clause.where != nullptr) split_conjuncts(*clause.where, bound.conditions);
  return bound;
}

// --- expressions ----------------------------------------------------------------------------

void collect_variables(const Expression& expression, std::set<std::string>& out) {
  // Collects every variable named anywhere in the tree, including the node and relationship names
  // in EXISTS patterns and the names in their WHERE. Null children are skipped.
  if (expression.kind == ExprKind::kVariable) out.insert(expression.name);
  for (const ExprNode& child : expression.children) {
    if (child != nullptr) collect_variables(*child, out);
  }
  if (expression.kind == ExprKind::kExists && expression.subquery != nullptr) {
    for (const PathPattern& path : expression.subquery->patterns) {
      if (!path.start.variable.empty()) out.insert(path.start.variable);
      for (const PathStep& step : path.steps) {
        if (!step.relationship.variable.empty()) out.insert(step.relationship.variable);
        if (!step.node.variable.empty()) out.insert(step.node.variable);
      }
    }
    if (expression.subquery->where != nullptr) collect_variables(*expression.subquery->where, out);
  }
}

// Returns true for count(*) or any aggregate function call, matched without regard to case,
// anywhere in the tree. EXISTS subqueries are not searched.
bool has_aggregate(const Expression& expression) {
  if (expression.kind == ExprKind::kCountStar) return true;
  if (expression.kind == ExprKind::kFunction && aggregate_function(lower_ascii(expression.name))) return true;
  if (expression.kind == ExprKind::kExists) return false;
  for (const ExprNode& child : expression.children) {
    if (child != nullptr && has_aggregate(*child)) return true;
  }
  return false;
}

// Accepts an integer literal, or a parameter holding a non-null integer of any Arrow integer
// width. For example, an int32 parameter holding 3 gives 3. A null value, a negative value, any
// other kind of expression, or an unsigned value too large to cast to int64 all give the same type
// error.
Result<std::uint64_t> bind_count(const Expression& expression, BindContext& context, std::string_view what) {
  std::optional<std::int64_t> value;
  if (expression.kind == ExprKind::kLiteral && expression.literal_kind == LiteralKind::kInteger) {
    value = expression.int_value;
  } else if (expression.kind == ExprKind::kParameter) {
    auto found = context.parameters->find(expression.name);
    if (found == context.parameters->end()) {
      return context.error(code::kQueryParameter, "unknown parameter $" + expression.name, expression.span);
    }
    const arrow::Scalar& scalar = *found->second;
    if (scalar.is_valid && arrow::is_integer(scalar.type->id())) {
      auto cast = scalar.CastTo(arrow::int64());
      if (cast.ok()) value = static_cast<const arrow::Int64Scalar&>(**cast).value;
    }
  }
  if (!value.has_value() || *value < 0) {
    return context.error(code::kQueryType, std::string(what) + " must be a non-negative integer", expression.span);
  }
  return static_cast<std::uint64_t>(*value);
}

// Returns a null pointer, not an error, when the expression is not a constant. Callers use that to
// fall back to a runtime expression.
Result<std::shared_ptr<arrow::Scalar>> ExpressionBinder::constant(const Expression& expression) {
  switch (expression.kind) {
    case ExprKind::kLiteral:
      switch (expression.literal_kind) {
        case LiteralKind::kNull:
          return arrow::MakeNullScalar(arrow::null());
        case LiteralKind::kBool:
          return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::BooleanScalar>(expression.bool_value));
        case LiteralKind::kInteger:
          return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::Int64Scalar>(expression.int_value));
        case LiteralKind::kFloat:
          return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::DoubleScalar>(expression.float_value));
        case LiteralKind::kString:
          return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::StringScalar>(expression.name));
      }
      break;
    case ExprKind::kParameter: {
      auto found = context_.parameters->find(expression.name);
      if (found == context_.parameters->end()) {
        return context_.error(code::kQueryParameter, "unknown parameter $" + expression.name, expression.span);
      }
      // The parameter's own scalar pointer is returned as stored in the map.
      return found->second;
    }
    case ExprKind::kUnary:
      if (expression.unary_op == UnaryOp::kNegate && expression.children[0]->kind == ExprKind::kLiteral) {
        const Expression& operand = *expression.children[0];
        // -INT64_MIN does not fit in int64, so that one case is not folded. It falls through and
        // is left to negate_checked at run time.
        if (operand.literal_kind == LiteralKind::kInteger && operand.int_value != INT64_MIN) {
          return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::Int64Scalar>(-operand.int_value));
        }
        if (operand.literal_kind == LiteralKind::kFloat) {
          return std::static_pointer_cast<arrow::Scalar>(
              std::make_shared<arrow::DoubleScalar>(-operand.float_value));
        }
      }
      break;
    // A list folds only when every item is constant, and one non-constant item makes the whole
    // list non-constant. Null items fit any list type. An integer list widens to double when a
    // float appears, and a float list absorbs integers. For example, [1, 2.5, null] becomes a
    // double list of 1.0, 2.5 and null. An empty list has the null type.
    case ExprKind::kList: {
      std::vector<std::shared_ptr<arrow::Scalar>> items;
      std::shared_ptr<arrow::DataType> type = arrow::null();
      for (const ExprNode& child : expression.children) {
        VLM_ASSIGN(std::shared_ptr<arrow::Scalar> item, constant(*child));
        if (item == nullptr) return std::shared_ptr<arrow::Scalar>();
        const auto& item_type = item->type;
        if (item_type->id() == arrow::Type::NA) {
          // a null fits any list
        } else if (type->id() == arrow::Type::NA) {
          type = item_type;
        } else if (!type->Equals(*item_type)) {
          if (arrow::is_integer(type->id()) && arrow::is_floating(item_type->id())) {
            type = item_type;
          } else if (!(arrow::is_floating(type->id()) && arrow::is_integer(item_type->id()))) {
            return context_.error(code::kQueryType, "the items of a list must be of one type", expression.span);
          }
        }
        items.push_back(std::move(item));
      }
      std::unique_ptr<arrow::ArrayBuilder> builder;
      auto made = arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder);
      if (!made.ok()) return context_.error(code::kQueryType, made.ToString(), expression.span);
      for (const auto& item : items) {
        arrow::Status appended;
        if (!item->is_valid) {
          appended = builder->AppendNull();
        } else {
          // Each item is cast to the common type, so an Int64 item goes into a double list as a
          // double.
          auto cast = item->CastTo(type);
          appended = cast.ok() ? builder->AppendScalar(**cast) : cast.status();
        }
        if (!appended.ok()) return context_.error(code::kQueryType, appended.ToString(), expression.span);
      }
      std::shared_ptr<arrow::Array> values;
      auto finished = builder->Finish(&values);
      if (!finished.ok()) return context_.error(code::kQueryType, finished.ToString(), expression.span);
      return std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::ListScalar>(values));
    }
    default:
      break;
  }
  return std::shared_ptr<arrow::Scalar>();
}

Result<exec::ExprPtr> ExpressionBinder::bind(const Expression& expression) {
  switch (expression.kind) {
    case ExprKind::kLiteral:
    case ExprKind::kParameter: {
      VLM_ASSIGN(std::shared_ptr<arrow::Scalar> value, constant(expression));
      return exec::literal(std::move(value));
    }
    case ExprKind::kVariable: {
      const Variable* variable = scope_.find(expression.name);
      if (variable == nullptr) {
        if (scope_.find_path(expression.name) != nullptr) {
          return context_.error(code::kQueryType,
                                "path " + expression.name + " is read through nodes(" + expression.name +
                                    "), rels(" + expression.name + ") or length(" + expression.name + ")",
                                expression.span);
        }
        return context_.error(code::kQueryUnknownVariable, "unknown variable " + expression.name, expression.span);
      }
      // A node or relationship variable reads as its own column.
      variables_.insert(variable->name);
      return exec::column_ref(variable->name);
    }
    case ExprKind::kProperty: {
      const Expression& subject = *expression.children[0];
      if (subject.kind != ExprKind::kVariable) {
        return context_.error(code::kQueryType, "properties are read from node and relationship variables only",
                              expression.span);
      }
      const Variable* variable = scope_.find(subject.name);
      if (variable == nullptr) {
        return context_.error(code::kQueryUnknownVariable, "unknown variable " + subject.name, subject.span);
      }
      if (variable->kind != VariableKind::kNode && variable->kind != VariableKind::kRelationship) {
        return context_.error(code::kQueryType, "variable " + subject.name + " has no properties", expression.span);
      }
      const arrow::Schema& schema = *variable->store->schema();
      if (!has_field(schema, expression.name)) {
        // A store whose manifest has no chunks has no rows yet, so an unknown property on it is
        // not an error.
        if (variable->store->store().manifest.chunks.empty()) {
          // A store without rows yet: every property reads as null.
          variables_.insert(variable->name);
          return exec::literal(arrow::MakeNullScalar(arrow::null()));
        }
        return context_.error(code::kQueryUnknownProperty,
                              "unknown property " + quote_label(expression.name) + " of " + quote_label(variable->label) +
                                  " (it has: " + field_list(schema) + ")",
                              expression.span);
      }
      variables_.insert(variable->name);
      properties_.emplace(variable->name, expression.name);
      // Property columns are named "variable.property".
      return exec::column_ref(variable->name + "." + expression.name);
    }
    case ExprKind::kList: {
      VLM_ASSIGN(std::shared_ptr<arrow::Scalar> value, constant(expression));
      // A constant list becomes a single literal. Otherwise each item is bound and the list is
      // built at run time.
      if (value != nullptr) return exec::literal(std::move(value));
      std::vector<exec::ExprPtr> items;
      for (const ExprNode& child : expression.children) {
        VLM_ASSIGN(exec::ExprPtr item, bind(*child));
        items.push_back(std::move(item));
      }
      return exec::call("velmora.list", std::move(items));
    }
    case ExprKind::kUnary: {
      if (expression.unary_op == UnaryOp::kNegate) {
        VLM_ASSIGN(std::shared_ptr<arrow::Scalar> value, constant(expression));
        // A negated numeric literal folds to a literal. Anything else is negated at run time, with
        // an overflow check.
        if (value != nullptr) return exec::literal(std::move(value));
      }
      VLM_ASSIGN(exec::ExprPtr operand, bind(*expression.children[0]));
      switch (expression.unary_op) {
        case UnaryOp::kNot:
          return exec::call("invert", {operand});
        case UnaryOp::kNegate:
          return exec::call("negate_checked", {operand});
        case UnaryOp::kPlus:
          // Unary plus binds to its operand unchanged.
          return operand;
      }
      break;
    }
    case ExprKind::kBinary: {
      const Expression& left_syntax = *expression.children[0];
      const Expression& right_syntax = *expression.children[1];
      // Node and relationship variables compare by identity: their store and id.
      if ((expression.binary_op == BinaryOp::kEqual || expression.binary_op == BinaryOp::kNotEqual) &&
          left_syntax.kind == ExprKind::kVariable && right_syntax.kind == ExprKind::kVariable) {
        const Variable* left = scope_.find(left_syntax.name);
        const Variable* right = scope_.find(right_syntax.name);
        // Two variables over the same store, or a name that is not in the scope, fall through to
        // the plain comparison below. There an unknown name gets its own error.
        if (left != nullptr && right != nullptr && left->store != right->store) {
          VLM_ASSIGN(exec::ExprPtr left_column, bind(left_syntax));
          VLM_ASSIGN(exec::ExprPtr right_column, bind(right_syntax));
          // Never the same entity: = is false and <> true, both null where either side is.
          // (x <> x is false and x = x true, or null for a null x.)
          if (expression.binary_op == BinaryOp::kEqual) {
            return exec::call("or_kleene", {exec::call("not_equal", {left_column, left_column}),
                                            exec::call("not_equal", {right_column, right_column})});
          }
          return exec::call("and_kleene", {exec::call("equal", {left_column, left_column}),
                                           exec::call("equal", {right_column, right_column})});
        }
      }
      VLM_ASSIGN(exec::ExprPtr left, bind(left_syntax));
      VLM_ASSIGN(exec::ExprPtr right, bind(right_syntax));
      const char* function = nullptr;
      switch (expression.binary_op) {
        case BinaryOp::kOr: function = "or_kleene"; break;
        case BinaryOp::kXor: function = "xor"; break;
        case BinaryOp::kAnd: function = "and_kleene"; break;
        case BinaryOp::kEqual: function = "equal"; break;
        case BinaryOp::kNotEqual: function = "not_equal"; break;
        case BinaryOp::kLess: function = "less"; break;
        case BinaryOp::kLessEqual: function = "less_equal"; break;
        case BinaryOp::kGreater: function = "greater"; break;
        case BinaryOp::kGreaterEqual: function = "greater_equal"; break;
        case BinaryOp::kIn: function = "velmora.in"; break;
        case BinaryOp::kStartsWith: function = "velmora.starts_with"; break;
        case BinaryOp::kEndsWith: function = "velmora.ends_with"; break;
        case BinaryOp::kContains: function = "velmora.contains"; break;
        case BinaryOp::kAdd: function = "add_checked"; break;
        case BinaryOp::kSubtract: function = "subtract_checked"; break;
        case BinaryOp::kMultiply: function = "multiply_checked"; break;
        case BinaryOp::kDivide: function = "divide_checked"; break;
        case BinaryOp::kModulo: function = "velmora.modulo"; break;
      }
      // The arithmetic operators use the _checked kernels, which report overflow instead of
      // wrapping.
      return exec::call(function, {left, right});
    }
    case ExprKind::kIsNull: {
      VLM_ASSIGN(exec::ExprPtr operand, bind(*expression.children[0]));
      return exec::call(expression.negated ? "is_valid" : "is_null", {operand});
    }
    // For example, CASE x WHEN 1 THEN 'a' END gives the arguments [equal(x, 1), 'a', NULL].
    case ExprKind::kCase: {
      // Conditions and values in turn, then the ELSE (NULL when there is none). The simple
      // form compares its operand with each WHEN value by =.
      std::size_t next = 0;
      exec::ExprPtr operand;
      if (expression.case_operand) {
        VLM_ASSIGN(operand, bind(*expression.children[next++]));
      }
      const std::size_t whens_end = expression.children.size() - (expression.case_else ? 1 : 0);
      std::vector<exec::ExprPtr> arguments;
      for (; next < whens_end; next += 2) {
        VLM_ASSIGN(exec::ExprPtr when, bind(*expression.children[next]));
        VLM_ASSIGN(exec::ExprPtr then, bind(*expression.children[next + 1]));
        arguments.push_back(operand != nullptr ? exec::call("equal", {operand, when}) : when);
        arguments.push_back(std::move(then));
      }
      if (expression.case_else) {
        VLM_ASSIGN(exec::ExprPtr otherwise, bind(*expression.children.back()));
        arguments.push_back(std::move(otherwise));
      } else {
        arguments.push_back(exec::literal(arrow::MakeNullScalar(arrow::null())));
      }
      return exec::call("velmora.case", std::move(arguments));
    }
    case ExprKind::kFunction:
      return bind_function(expression);
    case ExprKind::kCountStar:
      return bind_aggregate(expression, exec::AggregateFunction::kCountStar);
    case ExprKind::kExists:
      return context_.error(code::kQueryUnsupported,
                            "EXISTS { ... } is supported as a condition of WHERE, alone or under NOT, joined by AND",
                            expression.span);
  }
  // Reached by kinds or operators that no case above returns for.
  return context_.error(code::kQueryType, "unsupported expression", expression.span);
}

// range(start, end[, step]): the integers from start to end, both included, step apart. The
// bounds are integer literals or parameters; the list is built once, at binding.
Result<exec::ExprPtr> ExpressionBinder::bind_range(const Expression& expression) {
  if (expression.children.size() != 2 && expression.children.size() != 3) {
    return context_.error(code::kQueryType, "function range() takes 2 or 3 arguments", expression.span);
  }
  // Missing bounds keep their defaults, so a call with two arguments steps by 1.
  std::int64_t bounds[3] = {0, 0, 1};
  for (std::size_t i = 0; i < expression.children.size(); ++i) {
    VLM_ASSIGN(std::shared_ptr<arrow::Scalar> value, constant(*expression.children[i]));
    // Only an Int64 constant is accepted. Integer literals fold to Int64, and a folded negative
    // literal such as -3 counts, but a parameter of another integer width is rejected here.
    if (value == nullptr || !value->is_valid || value->type->id() != arrow::Type::INT64) {
      return context_.error(code::kQueryType, "range() takes integer literals or parameters",
                            expression.children[i]->span);
    }
    bounds[i] = static_cast<const arrow::Int64Scalar&>(*value).value;
  }
  const auto [start, end, step] = bounds;
  if (step == 0) return context_.error(code::kQueryType, "range() step must not be 0", expression.span);
  // The count in 128 bits: start, end and step may span the whole of int64.
  const __int128 span = static_cast<__int128>(end) - start;
  // When the span and the step point in opposite directions, the count is 0. For example, range(1,
  // 10, 3) has span 9 and count 9 / 3 + 1 = 4, giving 1, 4, 7 and 10. range(5, 1) gives an empty
  // list, and range(0, 0, -1) gives [0].
  const __int128 count = (span == 0 || (span > 0) == (step > 0)) ? span / step + 1 : 0;
  if (count > static_cast<__int128>(kMaxRangeItems)) {
    return context_.error(code::kQueryLimit,
                          "range() would hold more than " + std::to_string(kMaxRangeItems) + " items", expression.span);
  }
  arrow::Int64Builder builder;
  if (!builder.Reserve(static_cast<std::int64_t>(count)).ok()) {
    return context_.error(code::kQueryLimit, "range() is too large for memory", expression.span);
  }
  // Each value lies between start and end, so it fits in int64. UnsafeAppend relies on the Reserve
  // above.
  for (__int128 i = 0; i < count; ++i) builder.UnsafeAppend(static_cast<std::int64_t>(start + i * step));
  std::shared_ptr<arrow::Array> items;
  if (!builder.Finish(&items).ok()) return context_.error(code::kQueryLimit, "range() failed", expression.span);
  return exec::literal(std::make_shared<arrow::ListScalar>(std::move(items)));
}

Result<exec::ExprPtr> ExpressionBinder::bind_function(const Expression& expression) {
  const std::string name = lower_ascii(expression.name);
  // Aggregates are dispatched before the DISTINCT check, so DISTINCT stays allowed on them.
  if (auto aggregate = aggregate_function(name)) return bind_aggregate(expression, *aggregate);
  auto arity = [&](std::size_t expected) -> Status {
    if (expression.children.size() == expected) return Status::ok();
    return context_.error(code::kQueryType,
                          "function " + expression.name + "() takes " + std::to_string(expected) + " argument" +
                              (expected == 1 ? "" : "s") + ", not " + std::to_string(expression.children.size()),
                          expression.span);
  };
  if (expression.distinct) {
    return context_.error(code::kQueryType, "DISTINCT is only allowed in aggregates", expression.span);
  }
  if (name == "nodes" || name == "rels" || name == "relationships") {
    VLM_TRY(arity(1));
    return bind_path_function(expression, name == "nodes" ? "nodes" : "rels");
  }
  if (name == "length") {
    VLM_TRY(arity(1));
    const Expression& argument = *expression.children[0];
    // length(p) on a path variable counts its relationships, while length of any other value uses
    // velmora.length.
    if (argument.kind == ExprKind::kVariable && scope_.find_path(argument.name) != nullptr) {
      return bind_path_function(expression, "length");
    }
    VLM_ASSIGN(exec::ExprPtr operand, bind(argument));
    return exec::call("velmora.length", {operand});
  }
  if (name == "range") {
    return bind_range(expression);
  }
  if (name == "id") {
    VLM_TRY(arity(1));
    const Expression& argument = *expression.children[0];
    const Variable* variable = argument.kind == ExprKind::kVariable ? scope_.find(argument.name) : nullptr;
    if (variable == nullptr || (variable->kind != VariableKind::kNode && variable->kind != VariableKind::kRelationship)) {
      return context_.error(code::kQueryType, "id() takes a node or relationship variable", expression.span);
    }
    // id() of a node or relationship reads the variable's own column.
    return bind(argument);
  }
  const char* function = nullptr;
  std::size_t expected = 1;
  if (name == "lower" || name == "tolower") {
    function = "velmora.lower";
  } else if (name == "upper" || name == "toupper") {
    function = "velmora.upper";
  } else if (name == "abs") {
    function = "abs_checked";
  } else if (name == "size") {
    // size() binds to the same function as length() does for non-path values.
    function = "velmora.length";
  } else if (name == "coalesce") {
    function = "coalesce";
    // coalesce takes any number of arguments from 1 up. With none, the expected count is 1, so
    // coalesce() reports that it takes 1 argument, not 0.
    expected = std::max<std::size_t>(1, expression.children.size());
  } else {
    return context_.error(code::kQueryType, "unknown function " + expression.name + "()", expression.span);
  }
  VLM_TRY(arity(expected));
  std::vector<exec::ExprPtr> arguments;
  for (const ExprNode& child : expression.children) {
    VLM_ASSIGN(exec::ExprPtr argument, bind(*child));
    arguments.push_back(std::move(argument));
  }
  return exec::call(function, std::move(arguments));
}

// Builds rels(p), length(p) or nodes(p) from the relationship and node columns of the path's
// steps, and marks each of those columns as read.
Result<exec::ExprPtr> ExpressionBinder::bind_path_function(const Expression& expression, std::string_view function) {
  const Expression& argument = *expression.children[0];
  const BoundPath* path = argument.kind == ExprKind::kVariable ? scope_.find_path(argument.name) : nullptr;
  if (path == nullptr) {
    return context_.error(code::kQueryType, expression.name + "() takes a path variable (p = (a)-[...]->(b))",
                          argument.span);
  }
  std::vector<exec::ExprPtr> relationships;
  for (const BoundStep& step : path->steps) {
    variables_.insert(step.rel);
    relationships.push_back(exec::column_ref(step.rel));
  }
  auto empty_list = [] {
    return exec::literal(std::make_shared<arrow::ListScalar>(arrow::MakeEmptyArray(arrow::uint64()).ValueOrDie()));
  };
  // A path with no steps yields an empty uint64 list for rels(p) and 0 for length(p).
  exec::ExprPtr rels = relationships.empty() ? empty_list() : exec::call("velmora.path", std::move(relationships));
  if (function == "rels") return rels;
  if (function == "length") {
    if (path->steps.empty()) return exec::literal(std::make_shared<arrow::Int64Scalar>(0));
    return exec::call("velmora.length", {rels});
  }
  // nodes(p)
  variables_.insert(path->start);
  // A single variable-length step reads its walk column, which bind_match sets up for named paths.
  if (path->steps.size() == 1 && path->steps[0].variable_length) {
    variables_.insert(path->steps[0].nodes_column);
    return exec::column_ref(path->steps[0].nodes_column);
  }
  // For fixed steps, the nodes are the start followed by each step's right node. A path with no
  // steps gives just its start.
  std::vector<exec::ExprPtr> nodes{exec::column_ref(path->start)};
  for (const BoundStep& step : path->steps) {
    if (step.variable_length) {
      return context_.error(code::kQueryUnsupported,
                            "nodes() of a path that mixes fixed and variable-length relationships is not supported",
                            expression.span);
    }
    variables_.insert(step.right);
    nodes.push_back(exec::column_ref(step.right));
  }
  return exec::call("velmora.path", std::move(nodes));
}

Result<exec::ExprPtr> ExpressionBinder::bind_aggregate(const Expression& expression,
                                                       exec::AggregateFunction function) {
  // The aggregate's written text, taken from its span, is what identifies it for reuse below.
  const std::string written = std::string(
      context_.text.substr(expression.span.begin, expression.span.end - expression.span.begin));
  // A null aggregate list means the current context allows no aggregates at all.
  if (aggregates_ == nullptr) {
    return context_.error(code::kQueryAggregate, "aggregate " + written + " is only allowed in RETURN and ORDER BY",
                          expression.span);
  }
  if (inside_aggregate_) {
    return context_.error(code::kQueryAggregate, "aggregates cannot be nested", expression.span);
  }
  BoundAggregate aggregate;
  aggregate.function = function;
  aggregate.distinct = expression.distinct;
  aggregate.text = written;
  if (function != exec::AggregateFunction::kCountStar) {
    if (expression.children.size() != 1) {
      return context_.error(code::kQueryType, "aggregate " + expression.name + "() takes 1 argument",
                            expression.span);
    }
    // The flag is cleared before the result is checked, so an error in the input leaves it reset.
    inside_aggregate_ = true;
    Result<exec::ExprPtr> input = bind(*expression.children[0]);
    inside_aggregate_ = false;
    if (!input.is_ok()) return std::move(input).error();
    aggregate.input = std::move(input).value();
  }
  // An aggregate written the same way, with the same function and the same DISTINCT, reuses one
  // output. For example, count(x) in both RETURN and ORDER BY becomes the single column #agg0.
  // Text that differs in any way, as count(x) and COUNT(x) do, gets its own output.
  for (const BoundAggregate& existing : *aggregates_) {
    if (existing.text == aggregate.text && existing.function == aggregate.function &&
        existing.distinct == aggregate.distinct) {
      return exec::column_ref(existing.output);
    }
  }
  // Outputs are numbered by their position in the shared list: #agg0, #agg1 and so on.
  aggregate.output = "#agg" + std::to_string(aggregates_->size());
  aggregates_->push_back(aggregate);
  return exec::column_ref(aggregate.output);
}

}  // namespace velmora::query
