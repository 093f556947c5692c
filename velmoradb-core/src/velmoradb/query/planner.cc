/*
 * Turns a parsed Query into a tree of exec operators. plan_query hands each clause in turn to one
 * Planner (CALL, WITH, UNWIND, OPTIONAL MATCH or MATCH), each taking the plan so far and returning
 * its new root, then plans RETURN's projection. Two pieces of state run through all of them: the
 * Scope, mapping each variable to its kind and store, and `bound`, the names that already have a
 * column. A MATCH is planned greedily: expand from a bound node where possible, else scan a new
 * one, applying each condition once its variables are bound. Expansions, MATCH joins and UNWIND
 * are each wrapped in a RowBudgetOperator.
 */
#include "velmoradb/query/planner.h"

#include <algorithm>
#include <map>
#include <set>

#include "velmoradb/algo/algorithm_call.h"
#include "velmoradb/core/key_index.h"
#include "velmoradb/exec/distinct.h"
#include "velmoradb/exec/expand.h"
#include "velmoradb/exec/fetch_properties.h"
#include "velmoradb/exec/filter.h"
#include "velmoradb/exec/hash_aggregate.h"
#include "velmoradb/exec/hash_join.h"
#include "velmoradb/exec/key_seek.h"
#include "velmoradb/exec/limit.h"
#include "velmoradb/exec/node_scan.h"
#include "velmoradb/exec/project.h"
#include "velmoradb/exec/row_budget.h"
#include "velmoradb/exec/shortest_path.h"
#include "velmoradb/exec/single_row.h"
#include "velmoradb/exec/sort.h"
#include "velmoradb/exec/unwind.h"
#include "velmoradb/exec/var_length_expand.h"
#include "velmoradb/query/algorithm_call.h"

namespace velmora::query {
namespace {

using exec::ExprPtr;
using exec::OperatorPtr;
using PropertySet = std::set<std::pair<std::string, std::string>>;

// Linear search by exact name over the operator's output columns; property columns are named
// "variable.key", so fetch and apply_ready use it to tell whether a property has been read yet.
bool has_column(const exec::Operator& op, std::string_view name) {
  for (const auto& field : op.output_schema()->fields()) {
    if (field->name() == name) return true;
  }
  return false;
}

// One condition of a MATCH clause waiting for its variables to be bound.
struct Condition {
  // bind_condition reads bound_predicate first, then syntax, then property; an EXISTS condition
  // also keeps its syntax.
  const Expression* syntax = nullptr;                          // a WHERE conjunct, or
  const BoundMatch::PropertyCondition* property = nullptr;     // a pattern's {key: value}
  // Every name the condition reads; it is ready once all are in `bound`, and one naming exactly
  // one variable can be pushed into that variable's scan.
  std::set<std::string> variables;
  ExprPtr bound_predicate;                                     // or a predicate the planner made
  // An EXISTS condition is never bound as a predicate: apply_ready and scan skip it, and
  // plan_match turns it into a semi or anti join after everything else.
  const MatchClause* exists = nullptr;  // EXISTS { ... } (under NOT when `negated`)
  bool negated = false;
  // Set once the condition is in the plan, so no later pass applies it again.
  bool done = false;
};

// Walking a step from its right end sees its edges the other way: (a)-[]->(b) walked from b
// follows incoming edges. Undirected stays undirected.
exec::ExpandDirection reversed(exec::ExpandDirection direction) {
  switch (direction) {
    case exec::ExpandDirection::kOut:
      return exec::ExpandDirection::kIn;
    case exec::ExpandDirection::kIn:
      return exec::ExpandDirection::kOut;
    case exec::ExpandDirection::kBoth:
      return exec::ExpandDirection::kBoth;
  }
  return direction;
}

// Folds left: parts a, b, c give and_kleene(and_kleene(a, b), c). front() needs at least one part;
// scan checks for an empty list and each run in apply_ready has its first predicate.
ExprPtr conjunction(std::vector<ExprPtr> parts) {
  ExprPtr result = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) result = exec::call("and_kleene", {result, parts[i]});
  return result;
}

// Plans the clauses of one query, or the inner part of an EXISTS or OPTIONAL MATCH, against a
// BindContext and a Scope held by reference; plan_with, plan_unwind and plan_optional replace or
// change that scope, so each clause sees the variables of those before it. endpoints_only_ lets a
// variable-length expansion keep one row per endpoint instead of one per walk.
class Planner {
 public:
  Planner(BindContext& context, Scope& scope, bool endpoints_only)
      : context_(context), scope_(scope), endpoints_only_(endpoints_only) {}

  // Each plan_ method takes ownership of the plan so far and returns the new root, adding the
  // names it binds to `bound`; plan_match, plan_call and plan_optional accept a null plan.
  Result<OperatorPtr> plan_match(const BoundMatch& match, OperatorPtr plan, std::set<std::string>& bound);
  Result<OperatorPtr> plan_optional(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound);
  Result<OperatorPtr> plan_return(const ReturnClause& ret, OperatorPtr plan);
  Result<OperatorPtr> plan_with(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound);
  // `later`: every name the clauses after this one mention.
  Result<OperatorPtr> plan_unwind(const UnwindClause& unwind, OperatorPtr plan, std::set<std::string>& bound,
                                  const std::set<std::string>& later);
  Result<OperatorPtr> plan_call(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound);

 private:
  Result<OperatorPtr> fetch(OperatorPtr op, const PropertySet& properties);
  Result<OperatorPtr> plan_projection(const ReturnClause& ret, OperatorPtr plan, const std::vector<std::string>& names);
  Result<ExprPtr> bind_condition(const Condition& condition, ExpressionBinder& binder);
  Result<OperatorPtr> apply_ready(OperatorPtr op, std::vector<Condition>& conditions,
                                  const std::set<std::string>& bound, bool final);
  Result<OperatorPtr> plan_exists(OperatorPtr op, const Condition& condition, const std::set<std::string>& bound);
  Result<OperatorPtr> scan(const std::string& variable, std::vector<Condition>& conditions);
  Result<std::optional<exec::WalkSides>> walk_sides(const BoundStep& step, const std::string& from,
                                                    const std::string& to, exec::ExpandDirection& direction);

  BindContext& context_;
  Scope& scope_;
  bool endpoints_only_;
};

// Groups the wanted (variable, key) pairs by variable, skips each "variable.key" column the plan
// already has, and stacks one FetchPropertiesOperator per remaining variable over that variable's
// store. Wanting a.name, a.age and b.name with a.name present gives a fetch of a.age, then one of
// b.name, since std::map keeps the variables in name order. Every variable must be in scope_, as
// its store is read.
Result<OperatorPtr> Planner::fetch(OperatorPtr op, const PropertySet& properties) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_variable;
  for (const auto& [variable, key] : properties) {
    std::string column = variable + "." + key;
    if (has_column(*op, column)) continue;
    by_variable[variable].emplace_back(key, std::move(column));
  }
  for (auto& [variable, wanted] : by_variable) {
    const Variable* bound = scope_.find(variable);
    VLM_ASSIGN(op, exec::FetchPropertiesOperator::make(std::move(op), bound->store, variable, std::move(wanted)));
  }
  return op;
}

// The two node stores a walk over `step` passes through, when its edge store connects two
// classes: the walk starts in the store of `from`, and `direction` (seen from `from`) becomes
// the direction of a step out of that store.
Result<std::optional<exec::WalkSides>> Planner::walk_sides(const BoundStep& step, const std::string& from,
                                                             const std::string& to, exec::ExpandDirection& direction) {
  // With either end's class unknown, or both ends in one class, the walk stays in one node store
  // and needs no sides.
  if (!step.src_label || !step.dst_label || *step.src_label == *step.dst_label) {
    return std::optional<exec::WalkSides>();
  }
  const Variable* start = scope_.find(from);
  const Variable* end = scope_.find(to);
  // Whether `from` is of the edge store's source class; for a Person-to-Company store walked from
  // a Company node it is false.
  const bool starts_at_src = start->label == *step.src_label;
  exec::WalkSides sides;
  sides.start = start->store;
  // An undirected step across two classes is marked to alternate and starts in the direction that
  // leaves the start store: out from the source class, in from the destination class.
  sides.alternate = direction == exec::ExpandDirection::kBoth;
  if (sides.alternate) direction = starts_at_src ? exec::ExpandDirection::kOut : exec::ExpandDirection::kIn;
  VLM_ASSIGN(sides.other, context_.catalog->find_node_store(starts_at_src ? *step.dst_label : *step.src_label));
  // end_side is 0 when the walk ends in the class it starts in and 1 when it ends in the other.
  sides.end_side = end->label == start->label ? 0 : 1;
  return std::optional<exec::WalkSides>(std::move(sides));
}

// A property condition {key: value} builds only the `variable.key` access as syntax, with the
// property's span so an error points into the pattern, binds it and the value, and joins them with
// equal. Binding through `binder` records the property read, which apply_ready and scan then
// fetch.
Result<ExprPtr> Planner::bind_condition(const Condition& condition, ExpressionBinder& binder) {
  if (condition.bound_predicate != nullptr) return condition.bound_predicate;
  if (condition.syntax != nullptr) return binder.bind(*condition.syntax);
  const BoundMatch::PropertyCondition& property = *condition.property;
  Expression subject;
  subject.kind = ExprKind::kVariable;
  subject.name = property.variable;
  subject.span = property.span;
  Expression access;
  access.kind = ExprKind::kProperty;
  access.name = property.key;
  access.span = property.span;
  access.children.push_back(std::make_unique<Expression>(std::move(subject)));
  VLM_ASSIGN(ExprPtr left, binder.bind(access));
  VLM_ASSIGN(ExprPtr right, binder.bind(*property.value));
  return exec::call("equal", {left, right});
}

Result<OperatorPtr> Planner::apply_ready(OperatorPtr op, std::vector<Condition>& conditions,
                                         const std::set<std::string>& bound, bool final) {
  // Each ready condition is bound on its own, and they are applied cheapest first: those that
  // read no property the plan lacks, then by how many they fetch, so that rows a cheap condition
  // drops are never fetched for a dearer one.
  struct Ready {
    ExprPtr predicate;
    PropertySet properties;
    std::size_t missing = 0;
  };
  std::vector<Ready> ready;
  for (Condition& condition : conditions) {
    // EXISTS conditions wait for plan_exists; done ones are already in the plan.
    if (condition.done || condition.exists != nullptr) continue;
    bool all_bound = true;
    for (const std::string& variable : condition.variables) {
      if (!bound.contains(variable)) all_bound = false;
    }
    // A condition applies once all its variables are bound; with `final` every remaining one is
    // applied regardless, so the MATCH leaves none behind.
    if (!all_bound && !final) continue;
    // A fresh binder per condition keeps each one's property set apart, so `missing` counts only
    // its own reads.
    ExpressionBinder binder(scope_, context_);
    VLM_ASSIGN(ExprPtr predicate, bind_condition(condition, binder));
    Ready entry{std::move(predicate), binder.properties(), 0};
    for (const auto& [variable, key] : entry.properties) {
      if (!has_column(*op, variable + "." + key)) ++entry.missing;
    }
    ready.push_back(std::move(entry));
    condition.done = true;
  }
  // stable_sort keeps the written order among conditions that fetch equally many properties.
  std::stable_sort(ready.begin(), ready.end(),
                   [](const Ready& a, const Ready& b) { return a.missing < b.missing; });
  // Example: sorted conditions c0 and c1 read nothing new, c2 reads a.age, c3 reads a.age and b.x.
  // The first run fetches nothing and filters c0 AND c1; c2 breaks it. The next fetches a.age and
  // filters c2; c3 still lacks b.x, so a third run fetches b.x and filters c3. has_column is
  // checked against the plan after the run's fetch, so a later condition joins a run whenever that
  // fetch covered it.
  for (std::size_t i = 0; i < ready.size();) {
    // Conditions that need nothing more than the first of a run go into one filter with it.
    VLM_ASSIGN(op, fetch(std::move(op), ready[i].properties));
    std::vector<ExprPtr> parts{ready[i].predicate};
    std::size_t next = i + 1;
    for (; next < ready.size(); ++next) {
      bool fetched = true;
      for (const auto& [variable, key] : ready[next].properties) {
        if (!has_column(*op, variable + "." + key)) fetched = false;
      }
      if (!fetched) break;
      parts.push_back(ready[next].predicate);
    }
    VLM_ASSIGN(op, exec::FilterOperator::make(std::move(op), conjunction(std::move(parts))));
    i = next;
  }
  return op;
}

// Pushes into the scan every open, non-EXISTS condition naming this variable and no other, bound
// by one binder so `keys` lists exactly this variable's properties they read. Whether it seeks or
// scans, the whole conjunction is the predicate, the seek's equality included.
Result<OperatorPtr> Planner::scan(const std::string& variable, std::vector<Condition>& conditions) {
  const Variable* node = scope_.find(variable);
  ExpressionBinder binder(scope_, context_);
  std::vector<ExprPtr> pushed;
  for (Condition& condition : conditions) {
    if (condition.done || condition.exists != nullptr) continue;
    if (condition.variables != std::set<std::string>{variable}) continue;
    VLM_ASSIGN(ExprPtr part, bind_condition(condition, binder));
    pushed.push_back(std::move(part));
    condition.done = true;
  }
  std::vector<std::string> keys;
  for (const auto& [owner, key] : binder.properties()) {
    if (owner == variable) keys.push_back(key);
  }
  // A keyed store answers an equality on its key through its row index instead of a scan.
  ExprPtr seek_value;
  std::optional<std::string> key;
  // Edge stores are never looked up for a key, and a store whose key cannot be loaded is scanned
  // as if it had none.
  if (!node->store->store().traits->is_edge) {
    Result<std::optional<std::string>> stored_key = load_store_key(node->store->store());
    if (stored_key.is_ok()) key = stored_key.value();
  }
  if (key.has_value()) {
    Result<std::shared_ptr<arrow::Field>> field = node->store->field(*key);
    // The first pushed condition that key_equality accepts as an equality on `variable.key` for
    // the key's type supplies the seek value; if the key field cannot be found no seek is tried.
    for (const ExprPtr& part : pushed) {
      if (seek_value == nullptr && field.is_ok()) {
        seek_value = exec::KeySeekOperator::key_equality(*part, variable + "." + *key, *field.value()->type());
      }
    }
  }
  // A scan with no condition of its own gets a null predicate.
  ExprPtr predicate = pushed.empty() ? nullptr : conjunction(std::move(pushed));
  if (seek_value != nullptr) {
    return exec::KeySeekOperator::make(node->store, variable, std::move(keys), *key, std::move(seek_value),
                                       std::move(predicate));
  }
  return exec::NodeScanOperator::make(node->store, variable, std::move(keys), std::move(predicate));
}

// CALL: the algorithm's rows, joined on the node to what came before (a CALL after MATCH must
// yield a node the MATCH bound), then its WHERE.
Result<OperatorPtr> Planner::plan_call(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound) {
  VLM_ASSIGN(BoundCall call, bind_call(*clause.call, scope_, context_));
  // A CALL after other clauses must yield as `node` a node the plan already binds; otherwise there
  // is nothing to join its rows on.
  if (plan != nullptr && !call.joins_bound_node) {
    return context_.error(code::kQueryUnsupported,
                          "a CALL after MATCH must yield as node a node variable the MATCH binds, which it is joined on",
                          clause.call->span);
  }
  std::string join_column;
  std::vector<std::pair<std::string, std::string>> yields;
  for (const auto& [column, variable] : call.yields) {
    // The yielded node goes out under a fresh column name, so the join can match it against the
    // plan's own column of that variable without a name clash.
    if (call.joins_bound_node && variable == call.node_variable) {
      join_column = context_.fresh_name("call");
      yields.emplace_back(column, join_column);
    } else {
      yields.emplace_back(column, variable);
    }
  }
  Catalog* catalog = context_.catalog;
  const algo::AlgorithmInfo* algorithm = call.algorithm;
  // The opener captures the catalog pointer, the algorithm and its own copy of the params; the
  // operator calls it with a RunControl to open the graph the algorithm runs over.
  auto opener = [catalog, algorithm, params = call.params](algo::RunControl& control) -> Result<algo::AlgoGraph> {
    VLM_ASSIGN(AlgorithmGraph opened, open_algorithm_graph(*catalog, *algorithm, params, control));
    return std::move(opened.graph);
  };
  VLM_ASSIGN(OperatorPtr op, algo::AlgorithmCallOperator::make(*algorithm, call.params, std::move(opener),
                                                               std::move(yields), call.arguments_text));
  if (plan != nullptr) {
    // An inner join on the node: each plan row is repeated once per algorithm row for its node,
    // and a plan row with no algorithm row is dropped.
    VLM_ASSIGN(op, exec::HashJoinOperator::make(std::move(plan), std::move(op), {call.node_variable}, {join_column},
                                                exec::JoinKind::kInner));
  }
  // Every yielded name is now bound, the joined node included, so the WHERE below can read them
  // all.
  for (const auto& [column, variable] : call.yields) bound.insert(variable);
  if (clause.where == nullptr) return op;
  // The WHERE is one whole condition, applied with `final` set after the join.
  std::vector<Condition> conditions(1);
  conditions[0].syntax = clause.where.get();
  collect_variables(*clause.where, conditions[0].variables);
  return apply_ready(std::move(op), conditions, bound, true);
}

Result<OperatorPtr> Planner::plan_match(const BoundMatch& match, OperatorPtr plan, std::set<std::string>& bound) {
  std::vector<Condition> conditions;
  // A {key: value} names its owner plus whatever its value reads: in (p {n: i}) the condition
  // needs both p and i bound.
  for (const BoundMatch::PropertyCondition& property : match.property_conditions) {
    Condition condition;
    condition.property = &property;
    condition.variables.insert(property.variable);
    collect_variables(*property.value, condition.variables);
    conditions.push_back(std::move(condition));
  }
  for (const Expression* syntax : match.conditions) {
    Condition condition;
    condition.syntax = syntax;
    // Only a conjunct with EXISTS { } or NOT EXISTS { } at its top becomes a semi or anti join;
    // anywhere else the conjunct goes to the binder whole.
    if (syntax->kind == ExprKind::kExists) {
      condition.exists = syntax->subquery.get();
    } else if (syntax->kind == ExprKind::kUnary && syntax->unary_op == UnaryOp::kNot &&
               syntax->children[0]->kind == ExprKind::kExists) {
      condition.exists = syntax->children[0]->subquery.get();
      condition.negated = true;
    }
    collect_variables(*syntax, condition.variables);
    conditions.push_back(std::move(condition));
  }

  struct PendingStep {
    const BoundPath* path;
    const BoundStep* step;
    bool done = false;
  };
  std::vector<PendingStep> steps;
  for (const BoundPath& path : match.paths) {
    for (const BoundStep& step : path.steps) steps.push_back({&path, &step});
  }
  // A step keeps its relationship column, or a variable-length walk its list of relationships,
  // when its path or its relationship variable is named.
  auto keeps_lists = [](const PendingStep& pending) {
    return !pending.path->path_variable.empty() || pending.step->rel_named;
  };
  // One MATCH binds each relationship once: two single-edge steps over one edge store must bind
  // different edges, so both keep their eid column and a condition tells them apart.
  std::set<std::string> distinct_edges;
  // Example: (a)-[:T]->(b)-[:T]->(c) has two single-edge steps over T's store, so both keep their
  // relationship column and not_equal on the two columns becomes a condition, ready once both
  // steps are expanded. Each such pair gets its own condition; variable-length and shortest steps
  // take no part.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BoundStep& first = *steps[i].step;
    if (first.variable_length || first.shortest) continue;
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      const BoundStep& second = *steps[j].step;
      if (second.variable_length || second.shortest || second.edges != first.edges) continue;
      distinct_edges.insert(first.rel);
      distinct_edges.insert(second.rel);
      Condition condition;
      condition.bound_predicate =
          exec::call("not_equal", {exec::column_ref(first.rel), exec::column_ref(second.rel)});
      condition.variables = {first.rel, second.rel};
      conditions.push_back(std::move(condition));
    }
  }

  // Conditions whose variables earlier clauses have all bound filter the incoming rows before this
  // MATCH adds any.
  if (plan != nullptr) {

    VLM_ASSIGN(plan, apply_ready(std::move(plan), conditions, bound, false));

  }
  while (true) {
    // An expansion from a bound node, in pattern order.
    PendingStep* next = nullptr;
    bool from_left = true;
    for (PendingStep& pending : steps) {
      if (pending.done) continue;
      const BoundStep& step = *pending.step;
      const bool left = bound.contains(step.left);
      const bool right = bound.contains(step.right);
      if (step.shortest) {
        if (left && right) next = &pending;
      } else if (left) {
        next = &pending;
      } else if (right && !(step.variable_length && keeps_lists(pending))) {
        next = &pending;
        from_left = false;
      }
      if (next != nullptr) break;
    }
    if (next != nullptr) {
      const BoundStep& step = *next->step;
      const std::string& from = from_left ? step.left : step.right;
      const std::string& to = from_left ? step.right : step.left;
      exec::ExpandSpec spec;
      spec.from_column = from;
      spec.edges = step.edges;
      // Walking from the right reverses the written direction.
      spec.direction = from_left ? step.direction : reversed(step.direction);
      // rel_output stays empty, so no relationship column is made, unless the step keeps lists or
      // is one of a distinct_edges pair.
      spec.rel_output = keeps_lists(*next) || distinct_edges.contains(step.rel) ? step.rel : "";
      // When the far end is already bound, as in a cycle or a step between two bound nodes, it is
      // given as to_existing instead of a new output column.
      if (bound.contains(to)) {
        spec.to_existing = to;
      } else {
        spec.to_output = to;
      }
      spec.to_nodes = scope_.find(to)->store;
      if (step.shortest || step.variable_length) {
        // The endpoints-only field is set only for a variable-length walk that is not shortest and
        // keeps no lists, and only when the planner was built with endpoints_only_.
        exec::VarLengthSpec walk{spec, step.min_hops, step.max_hops, step.nodes_column,
                                 !step.shortest && endpoints_only_ && !keeps_lists(*next), std::nullopt};
        // walk_sides may rewrite walk.expand.direction for an undirected step across two classes.
        VLM_ASSIGN(walk.sides, walk_sides(step, from, to, walk.expand.direction));
        if (step.shortest) {
          VLM_ASSIGN(plan, exec::ShortestPathOperator::make(std::move(plan), std::move(walk)));
        } else {
          VLM_ASSIGN(plan, exec::VarLengthExpandOperator::make(std::move(plan), std::move(walk)));
        }
      } else {
        VLM_ASSIGN(plan, exec::ExpandOperator::make(std::move(plan), std::move(spec)));
      }
      plan = std::make_unique<exec::RowBudgetOperator>(std::move(plan));
      next->done = true;
      // The far end, the relationship and any nodes column are bound now, which can make more
      // conditions ready.
      bound.insert(to);
      bound.insert(step.rel);
      if (!step.nodes_column.empty()) bound.insert(step.nodes_column);
      VLM_ASSIGN(plan, apply_ready(std::move(plan), conditions, bound, false));
      continue;
    }
    // Otherwise a scan of the unbound node with the most conditions of its own.
    const std::string* start = nullptr;
    // Starting at -1 lets a node with no conditions still be chosen; ties keep the first in
    // node_variables. Property conditions weigh 2, other conditions 1: in MATCH (a {name:
    // $n})-->(b) WHERE b.x > 1, a scores 2 and b 1, so a is scanned and b reached by expansion.
    int best = -1;
    for (const std::string& variable : match.node_variables) {
      if (bound.contains(variable)) continue;
      int score = 0;
      for (const Condition& condition : conditions) {
        if (condition.done || condition.exists != nullptr) continue;
        if (condition.variables != std::set<std::string>{variable}) continue;
        score += condition.property != nullptr ? 2 : 1;
      }
      if (score > best) {
        best = score;
        start = &variable;
      }
    }
    // No node variable of this MATCH is left unbound.
    if (start == nullptr) break;
    VLM_ASSIGN(OperatorPtr nodes, scan(*start, conditions));
    if (plan == nullptr) {
      plan = std::move(nodes);
    } else {
      // A disconnected part, such as (b) in MATCH (a), (b), is joined with no key columns; only
      // the conditions applied after relate the two sides.
      VLM_ASSIGN(plan, exec::HashJoinOperator::make(std::move(plan), std::move(nodes), {}, {}, exec::JoinKind::kInner));
      plan = std::make_unique<exec::RowBudgetOperator>(std::move(plan));
    }
    bound.insert(*start);
    VLM_ASSIGN(plan, apply_ready(std::move(plan), conditions, bound, false));
  }
  // Nodes and relationships of an enclosing query that a condition here names but no pattern
  // here binds (a correlated EXISTS { } or OPTIONAL MATCH ... WHERE) are scanned too, so that the
  // join on them brings each outer row's node or relationship to the condition.
  while (true) {
    std::string outer;
    for (const Condition& condition : conditions) {
      if (condition.done || condition.exists != nullptr) continue;
      for (const std::string& variable : condition.variables) {
        const Variable* found = scope_.find(variable);
        // Only node and relationship variables are scanned; a value of the enclosing query left
        // unbound here waits for the final apply_ready.
        if (!bound.contains(variable) && found != nullptr &&
            (found->kind == VariableKind::kNode || found->kind == VariableKind::kRelationship)) {
          outer = variable;
          break;
        }
      }
      if (!outer.empty()) break;
    }
    if (outer.empty()) break;
    // scan pushes this variable's own conditions too, and for a relationship it reads an edge
    // store.
    VLM_ASSIGN(OperatorPtr nodes, scan(outer, conditions));
    if (plan == nullptr) {
      plan = std::move(nodes);
    } else {
      VLM_ASSIGN(plan, exec::HashJoinOperator::make(std::move(plan), std::move(nodes), {}, {}, exec::JoinKind::kInner));
      plan = std::make_unique<exec::RowBudgetOperator>(std::move(plan));
    }
    bound.insert(outer);
    VLM_ASSIGN(plan, apply_ready(std::move(plan), conditions, bound, false));
  }
  for (const BoundPath& path : match.paths) {
    if (!path.path_variable.empty()) {
      // Path variables enter the scope and `bound` only after all their steps are planned.
      scope_.add_path(path);
      bound.insert(path.path_variable);
    }
  }
  // A MATCH that planned nothing still yields one row for its conditions to filter.
  if (plan == nullptr) plan = std::make_unique<exec::SingleRowOperator>();
  // The final pass applies every ordinary condition still open.
  VLM_ASSIGN(plan, apply_ready(std::move(plan), conditions, bound, true));
  // EXISTS joins come last, when every variable they correlate on has its column.
  for (const Condition& condition : conditions) {
    if (condition.exists != nullptr) {
      VLM_ASSIGN(plan, plan_exists(std::move(plan), condition, bound));
    }
  }
  return plan;
}

Result<OperatorPtr> Planner::plan_exists(OperatorPtr op, const Condition& condition,
                                         const std::set<std::string>& bound) {
  // The inner MATCH is bound in a copy of the scope, so its new variables stay inside, and planned
  // from no plan and an empty `bound`; outer variables it names get their own scans there, which
  // gives the subplan columns to join on. Keys are the names bound on both sides that are not
  // paths. EXISTS keeps outer rows with a match (semi join), NOT EXISTS those without (anti join).
  // Inner walks never keep only endpoints.
  Scope inner_scope = scope_;
  VLM_ASSIGN(BoundMatch inner, bind_match(*condition.exists, inner_scope, context_));
  Planner inner_planner(context_, inner_scope, false);
  std::set<std::string> inner_bound;
  VLM_ASSIGN(OperatorPtr subplan, inner_planner.plan_match(inner, nullptr, inner_bound));
  std::vector<std::string> keys;
  for (const std::string& variable : inner_bound) {
    const Variable* outer = scope_.find(variable);
    if (bound.contains(variable) && outer != nullptr && outer->kind != VariableKind::kPath) keys.push_back(variable);
  }
  return exec::HashJoinOperator::make(std::move(op), std::move(subplan), keys, keys,
                                      condition.negated ? exec::JoinKind::kAnti : exec::JoinKind::kSemi);
}

// Planned like an EXISTS part but kept with a left join, so a plan row without a match stays once
// with nulls on the optional side. With no plan yet it starts from a single row, so an OPTIONAL
// MATCH that begins a query still returns a row. Keys are variables bound on both sides that are
// columns of both plans.
Result<OperatorPtr> Planner::plan_optional(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound) {
  Scope inner_scope = scope_;
  VLM_ASSIGN(BoundMatch inner, bind_match(clause, inner_scope, context_));
  Planner inner_planner(context_, inner_scope, endpoints_only_);
  std::set<std::string> inner_bound;
  VLM_ASSIGN(OperatorPtr subplan, inner_planner.plan_match(inner, nullptr, inner_bound));
  if (plan == nullptr) plan = std::make_unique<exec::SingleRowOperator>();
  std::vector<std::string> keys;
  for (const std::string& variable : inner_bound) {
    if (bound.contains(variable) && has_column(*plan, variable) && has_column(*subplan, variable)) {
      keys.push_back(variable);
    }
  }
  // The optional side brings only what the plan does not have yet, and nothing of a node the
  // plan already binds: a property of it fetched for the optional part's condition would read as
  // null in the rows where that part found nothing (the plan fetches it from the node itself).
  auto of_outer_node = [&bound](const std::string& column) {
    const std::size_t dot = column.find('.');
    return dot != std::string::npos && bound.contains(column.substr(0, dot));
  };
  std::vector<exec::NamedExpr> kept;
  for (const auto& field : subplan->output_schema()->fields()) {
    const bool key = std::find(keys.begin(), keys.end(), field->name()) != keys.end();
    // A column crosses the join only if it is a key, or is new: not in the plan, not a name bound
    // outside, not a property of an outer node.
    if (key || (!has_column(*plan, field->name()) && !bound.contains(field->name()) && !of_outer_node(field->name()))) {
      kept.push_back({field->name(), exec::column_ref(field->name())});
    }
  }
  VLM_ASSIGN(subplan, exec::ProjectOperator::make(std::move(subplan), std::move(kept)));
  VLM_ASSIGN(plan, exec::HashJoinOperator::make(std::move(plan), std::move(subplan), keys, keys,
                                                exec::JoinKind::kLeft));
  plan = std::make_unique<exec::RowBudgetOperator>(std::move(plan));
  // The inner scope was copied from the outer one, so taking it over adds the optional part's
  // variables for later clauses.
  scope_ = std::move(inner_scope);
  bound.insert(inner_bound.begin(), inner_bound.end());
  return plan;
}

// The column name of a RETURN item: its alias, else the key of a property access, else its text.
std::string column_name(const ReturnItem& item) {
  if (item.alias.has_value()) return *item.alias;
  // A property access stores its key in name, so RETURN p.name makes a column "name".
  if (item.expression->kind == ExprKind::kProperty) return item.expression->name;
  return item.text;
}

std::string span_text(std::string_view text, SourceSpan span) {
  std::string out(text.substr(span.begin, span.end - span.begin));
  // Trailing spaces, tabs and line breaks are cut so an ORDER BY expression's text can compare
  // equal to an item's written text.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// A name given to two columns: WN-2002 at the second.
Status refuse_repeated_names(const ReturnClause& ret, const std::vector<std::string>& names, BindContext& context,
                             std::string_view clause) {
  // Each name is compared with every one before it, so the error points at the later item: in
  // RETURN a AS n, b AS n, the span of "b AS n".
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) {
        return context.error(code::kQuerySyntax, std::string(clause) + " names two columns " + names[i],
                             ret.items[i].span);
      }
    }
  }
  return Status::ok();
}

Result<OperatorPtr> Planner::plan_return(const ReturnClause& ret, OperatorPtr plan) {
  std::vector<std::string> names;
  for (const ReturnItem& item : ret.items) names.push_back(column_name(item));
  // Property items are named by their key alone; two that share a key (a.name, b.name) are
  // named by their text instead, so that no two columns share a name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ReturnItem& item = ret.items[i];
    if (item.alias.has_value() || item.expression->kind != ExprKind::kProperty) continue;
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (j != i && column_name(ret.items[j]) == names[i] && !ret.items[j].alias.has_value() &&
          ret.items[j].expression->kind == ExprKind::kProperty) {
        names[i] = item.text;
        break;
      }
    }
  }
  VLM_TRY(refuse_repeated_names(ret, names, context_, "RETURN"));
  return plan_projection(ret, std::move(plan), names);
}

// WITH: the items projected under their names (as RETURN does), then a new scope holding only
// them. A node or relationship passed on keeps its store, so later clauses read its properties
// and expand from it; anything else is a value.
Result<OperatorPtr> Planner::plan_with(const MatchClause& clause, OperatorPtr plan, std::set<std::string>& bound) {
  const ReturnClause& with = *clause.with;
  std::vector<std::string> names;
  // An item without AS takes its expression's name: the variable's name, or a property access's
  // key.
  for (const ReturnItem& item : with.items) names.push_back(item.alias.value_or(item.expression->name));
  VLM_TRY(refuse_repeated_names(with, names, context_, "WITH"));
  Scope next;
  for (std::size_t i = 0; i < with.items.size(); ++i) {
    const Expression& expression = *with.items[i].expression;
    // Only a plain variable carries its Variable through; any other item becomes a value.
    const Variable* passed = expression.kind == ExprKind::kVariable ? scope_.find(expression.name) : nullptr;
    if (passed == nullptr && expression.kind == ExprKind::kVariable && scope_.find_path(expression.name) != nullptr) {
      return context_.error(code::kQueryUnsupported, "a path cannot pass through WITH yet", expression.span);
    }
    Variable variable;
    variable.kind = VariableKind::kValue;
    if (passed != nullptr && !has_aggregate(expression)) {
      if (passed->kind == VariableKind::kRelationshipList || passed->kind == VariableKind::kPath) {
        return context_.error(code::kQueryUnsupported, "a variable-length relationship cannot pass through WITH yet",
                              expression.span);
      }
      // The copy keeps kind and store and is renamed below, so after WITH p AS q, q reads p's
      // properties and expands from p's node.
      variable = *passed;
    }
    variable.name = names[i];
    variable.span = with.items[i].span;
    next.add(std::move(variable));
  }
  // The items are projected against the old scope and only then is the scope replaced; the other
  // order would bind them against the new names.
  VLM_ASSIGN(plan, plan_projection(with, std::move(plan), names));
  scope_ = std::move(next);
  // Only WITH's names stay bound; every other variable is out of reach of later clauses.
  bound.clear();
  for (const auto& [name, variable] : scope_.all()) bound.insert(name);
  if (clause.where == nullptr) return plan;
  // The WHERE of a WITH reads the new names, its properties fetched first.
  ExpressionBinder binder(scope_, context_);
  VLM_ASSIGN(ExprPtr predicate, binder.bind(*clause.where));
  VLM_ASSIGN(plan, fetch(std::move(plan), binder.properties()));
  return exec::FilterOperator::make(std::move(plan), std::move(predicate));
}

// UNWIND: each row once per item of the list, the item bound as a value.
Result<OperatorPtr> Planner::plan_unwind(const UnwindClause& unwind, OperatorPtr plan, std::set<std::string>& bound,
                                         const std::set<std::string>& later) {
  // The unwound name may not shadow a variable or path in scope.
  if (scope_.find(unwind.variable) != nullptr || scope_.find_path(unwind.variable) != nullptr) {
    return context_.error(code::kQuerySyntax, "variable " + unwind.variable + " is already bound",
                          unwind.variable_span);
  }
  ExpressionBinder binder(scope_, context_);
  VLM_ASSIGN(ExprPtr list, binder.bind(*unwind.list));
  // Properties the list expression reads are fetched first, so UNWIND a.tags AS t finds "a.tags"
  // as a column.
  VLM_ASSIGN(plan, fetch(std::move(plan), binder.properties()));
  // A list held in a variable that nothing after mentions is not carried to each of its items'
  // rows (WITH collect(x) AS xs UNWIND xs AS x would otherwise copy xs once per item).
  std::optional<std::string> drop;
  const Expression& syntax = *unwind.list;
  // Only a value variable named by nothing later is dropped; a node variable, or a list named
  // again later, is kept.
  if (syntax.kind == ExprKind::kVariable && !later.contains(syntax.name)) {
    const Variable* held = scope_.find(syntax.name);
    if (held != nullptr && held->kind == VariableKind::kValue) drop = held->name;
  }
  VLM_ASSIGN(plan, exec::UnwindOperator::make(std::move(plan), std::move(list), unwind.variable, drop));
  if (drop.has_value()) {
    // The dropped list leaves the scope and `bound` as well as the rows.
    scope_.remove(*drop);
    bound.erase(*drop);
  }
  // Counted as a join is: a long list over many rows multiplies them.
  plan = std::make_unique<exec::RowBudgetOperator>(std::move(plan));
  Variable variable;
  variable.kind = VariableKind::kValue;
  variable.name = unwind.variable;
  variable.span = unwind.variable_span;
  // The item joins the scope as a value, with no store.
  scope_.add(std::move(variable));
  bound.insert(unwind.variable);
  return plan;
}

Result<OperatorPtr> Planner::plan_projection(const ReturnClause& ret, OperatorPtr plan,
                                             const std::vector<std::string>& names) {
  const std::size_t item_count = ret.items.size();

  // ORDER BY items that name a returned column (by alias or by the same text).
  std::vector<std::optional<std::size_t>> sort_targets;
  for (const SortItem& sort : ret.order_by) {
    std::optional<std::size_t> target;
    const std::string written = span_text(context_.text, sort.expression->span);
    for (std::size_t i = 0; i < item_count && !target; ++i) {
      const ReturnItem& item = ret.items[i];
      if (sort.expression->kind == ExprKind::kVariable && item.alias && *item.alias == sort.expression->name) {
        target = i;
      } else if (item.text == written) {
        target = i;
      }
    }
    sort_targets.push_back(target);
  }

  // The projection aggregates when any item does, or any ORDER BY expression that is not a
  // returned item.
  bool aggregating = false;
  for (const ReturnItem& item : ret.items) aggregating = aggregating || has_aggregate(*item.expression);
  for (std::size_t s = 0; s < ret.order_by.size(); ++s) {
    if (!sort_targets[s]) aggregating = aggregating || has_aggregate(*ret.order_by[s].expression);
  }

  std::vector<exec::NamedExpr> outputs;  // "#o{i}" for items, "#s{k}" for other sort keys
  std::vector<exec::SortKey> sort_keys;
  // The aggregating plan fetches properties, projects grouping keys and aggregate inputs, runs
  // HashAggregateOperator, then projects the items from its keys and results.
  if (aggregating) {
    std::vector<BoundAggregate> aggregates;
    ExpressionBinder key_binder(scope_, context_);
    ExpressionBinder aggregate_binder(scope_, context_);
    // aggregate_binder records each aggregate it meets in `aggregates` with its output column;
    // key_binder binds the items without one, each becoming a grouping key #k0, #k1, ...
    aggregate_binder.allow_aggregates(&aggregates);
    std::vector<exec::NamedExpr> pre;  // grouping keys and aggregate inputs
    std::vector<std::string> keys;
    std::vector<ExprPtr> finals(item_count);
    for (std::size_t i = 0; i < item_count; ++i) {
      const Expression& expression = *ret.items[i].expression;
      if (has_aggregate(expression)) {
        VLM_ASSIGN(finals[i], aggregate_binder.bind(expression));
      } else {
        VLM_ASSIGN(ExprPtr key, key_binder.bind(expression));
        const std::string column = "#k" + std::to_string(keys.size());
        pre.push_back({column, key});
        keys.push_back(column);
        finals[i] = exec::column_ref(column);
      }
    }
    std::vector<ExprPtr> sort_finals(ret.order_by.size());
    for (std::size_t s = 0; s < ret.order_by.size(); ++s) {
      if (sort_targets[s]) continue;
      const Expression& expression = *ret.order_by[s].expression;
      // In an aggregating query an ORDER BY that names no returned item must itself aggregate,
      // since plain values are gone after grouping.
      if (!has_aggregate(expression)) {
        return context_.error(code::kQueryAggregate,
                              "in a query that aggregates, ORDER BY may use the returned columns and aggregates",
                              ret.order_by[s].span);
      }
      VLM_ASSIGN(sort_finals[s], aggregate_binder.bind(expression));
    }
    // Past the aggregation only the grouping keys and the aggregates' results remain: the rest
    // of an item that aggregates (a.age in a.age + count(*)) must be one of the keys.
    std::set<std::string> aggregate_outputs;
    for (const BoundAggregate& aggregate : aggregates) aggregate_outputs.insert(aggregate.output);
    std::vector<std::pair<std::string, std::string>> key_texts;  // (key expression as text, column)
    for (std::size_t k = 0; k < keys.size(); ++k) key_texts.emplace_back(exec::expr_to_string(*pre[k].expr), keys[k]);
    // over_keys rewrites a bound expression for use after grouping, matching by printed form:
    // literals stay, a subtree printed like a grouping key becomes that key's column, any other
    // column must be an aggregate's output, and a call is rebuilt from rewritten arguments. In
    // RETURN a.age, a.age + count(*), #k0 is a.age, so the second item becomes #k0 plus count's
    // output; without the first item it fails with kQueryAggregate.
    std::function<Result<ExprPtr>(const ExprPtr&, SourceSpan)> over_keys =
        [&](const ExprPtr& expr, SourceSpan span) -> Result<ExprPtr> {
      if (expr->kind == exec::Expr::Kind::kLiteral) return expr;
      const std::string text = exec::expr_to_string(*expr);
      for (const auto& [key_text, column] : key_texts) {
        if (key_text == text) return exec::column_ref(column);
      }
      if (expr->kind == exec::Expr::Kind::kColumn) {
        if (aggregate_outputs.contains(expr->column)) return expr;
        return context_.error(code::kQueryAggregate,
                              "in a query that aggregates, " + expr->column +
                                  " must be returned as a grouping key or be inside an aggregate",
                              span);
      }
      std::vector<ExprPtr> args;
      for (const ExprPtr& arg : expr->args) {
        VLM_ASSIGN(ExprPtr bound_arg, over_keys(arg, span));
        args.push_back(std::move(bound_arg));
      }
      return exec::call(expr->function, std::move(args));
    };
    for (std::size_t i = 0; i < item_count; ++i) {
      if (!has_aggregate(*ret.items[i].expression)) continue;
      VLM_ASSIGN(finals[i], over_keys(finals[i], ret.items[i].expression->span));
    }
    for (std::size_t s = 0; s < ret.order_by.size(); ++s) {
      if (sort_finals[s] == nullptr) continue;
      VLM_ASSIGN(sort_finals[s], over_keys(sort_finals[s], ret.order_by[s].span));
    }
    std::vector<exec::Aggregate> specs;
    for (std::size_t a = 0; a < aggregates.size(); ++a) {
      exec::Aggregate spec;
      spec.function = aggregates[a].function;
      spec.distinct = aggregates[a].distinct;
      spec.output = aggregates[a].output;
      // count(*) has no input; any other aggregate reads its argument from a column #in{a} added
      // to the pre-projection.
      if (aggregates[a].input != nullptr) {
        spec.input = "#in" + std::to_string(a);
        pre.push_back({spec.input, aggregates[a].input});
      }
      specs.push_back(std::move(spec));
    }
    // Properties read by either binder are fetched once, before the pre-projection.
    PropertySet properties = key_binder.properties();
    properties.insert(aggregate_binder.properties().begin(), aggregate_binder.properties().end());
    VLM_ASSIGN(plan, fetch(std::move(plan), properties));
    VLM_ASSIGN(plan, exec::ProjectOperator::make(std::move(plan), std::move(pre)));
    VLM_ASSIGN(plan, exec::HashAggregateOperator::make(std::move(plan), keys, std::move(specs)));
    for (std::size_t i = 0; i < item_count; ++i) outputs.push_back({"#o" + std::to_string(i), finals[i]});
    for (std::size_t s = 0; s < ret.order_by.size(); ++s) {
      if (sort_targets[s]) {
        sort_keys.push_back({"#o" + std::to_string(*sort_targets[s]), ret.order_by[s].descending});
      } else {
        const std::string column = "#s" + std::to_string(s);
        outputs.push_back({column, sort_finals[s]});
        sort_keys.push_back({column, ret.order_by[s].descending});
      }
    }
  } else {
    ExpressionBinder binder(scope_, context_);
    for (std::size_t i = 0; i < item_count; ++i) {
      VLM_ASSIGN(ExprPtr value, binder.bind(*ret.items[i].expression));
      outputs.push_back({"#o" + std::to_string(i), value});
    }
    for (std::size_t s = 0; s < ret.order_by.size(); ++s) {
      if (sort_targets[s]) {
        sort_keys.push_back({"#o" + std::to_string(*sort_targets[s]), ret.order_by[s].descending});
        continue;
      }
      // Under DISTINCT, ORDER BY may only name returned columns; any other key is refused before a
      // column is made for it.
      if (ret.distinct) {
        return context_.error(code::kQueryType, "with RETURN DISTINCT, ORDER BY may only use the returned columns",
                              ret.order_by[s].span);
      }
      VLM_ASSIGN(ExprPtr value, binder.bind(*ret.order_by[s].expression));
      const std::string column = "#s" + std::to_string(s);
      outputs.push_back({column, value});
      sort_keys.push_back({column, ret.order_by[s].descending});
    }
    VLM_ASSIGN(plan, fetch(std::move(plan), binder.properties()));
  }
  // Items and extra sort keys are projected together; DISTINCT, sort and limit then run over these
  // internal columns.
  VLM_ASSIGN(plan, exec::ProjectOperator::make(std::move(plan), std::move(outputs)));
  if (ret.distinct) {
    VLM_ASSIGN(plan, exec::DistinctOperator::make(std::move(plan)));
  }

  // bind_count turns SKIP and LIMIT into counts; SKIP defaults to 0 and LIMIT to none.
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  if (ret.skip != nullptr) {
    VLM_ASSIGN(skip, bind_count(*ret.skip, context_, "SKIP"));
  }
  if (ret.limit != nullptr) {
    VLM_ASSIGN(limit, bind_count(*ret.limit, context_, "LIMIT"));
  }
  if (!sort_keys.empty()) {
    std::optional<std::uint64_t> top_k;
    // The sort keeps only the first skip + limit rows, capped at UINT64_MAX: skip 5, limit 10
    // keeps 15; skip UINT64_MAX - 2, limit 10 adds min(10, 2) and keeps UINT64_MAX rather than
    // wrapping round.
    if (limit.has_value()) top_k = skip + std::min(*limit, UINT64_MAX - skip);
    VLM_ASSIGN(plan, exec::SortOperator::make(std::move(plan), std::move(sort_keys), top_k));
  }
  // SKIP and LIMIT apply after the sort.
  if (skip > 0 || limit.has_value()) plan = std::make_unique<exec::LimitOperator>(std::move(plan), skip, limit);

  // The last projection renames #o0, #o1, ... to the column names and leaves out the #s sort
  // columns.
  std::vector<exec::NamedExpr> named;
  for (std::size_t i = 0; i < item_count; ++i) {
    named.push_back({names[i], exec::column_ref("#o" + std::to_string(i))});
  }
  return exec::ProjectOperator::make(std::move(plan), std::move(named));
}

// Whether the answer depends only on which rows exist, not on how often: then a
// variable-length pattern needs each endpoint once, not every walk to it.
bool multiplicity_free(const ReturnClause& ret) {
  // Example: RETURN count(DISTINCT b) or RETURN min(b.x) is free; RETURN count(*) or sum(b.x) is
  // not; with no aggregate only RETURN DISTINCT is. Aggregates are named case-insensitively, and a
  // single non-distinct count, sum, avg or collect anywhere makes the whole answer sensitive.
  bool aggregating = false;
  bool insensitive = true;
  std::function<void(const Expression&)> visit = [&](const Expression& expression) {
    if (expression.kind == ExprKind::kCountStar) {
      aggregating = true;
      insensitive = false;
    } else if (expression.kind == ExprKind::kFunction) {
      std::string name = expression.name;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "count" || name == "sum" || name == "avg" || name == "collect" || name == "min" || name == "max") {
        aggregating = true;
        if (!(expression.distinct || name == "min" || name == "max")) insensitive = false;
      }
    }
    // Children are visited recursively, so an aggregate nested inside another expression counts
    // too; null children are skipped.
    for (const ExprNode& child : expression.children) {
      if (child != nullptr) visit(*child);
    }
  };
  for (const ReturnItem& item : ret.items) visit(*item.expression);
  for (const SortItem& item : ret.order_by) visit(*item.expression);
  return aggregating ? insensitive : ret.distinct;
}

void collect_properties(const std::vector<PropertyEntry>& properties, std::set<std::string>& out) {
  for (const PropertyEntry& entry : properties) collect_variables(*entry.value, out);
}

void collect_projection(const ReturnClause& projection, std::set<std::string>& out) {
  for (const ReturnItem& item : projection.items) collect_variables(*item.expression, out);
  for (const SortItem& item : projection.order_by) collect_variables(*item.expression, out);
  if (projection.skip != nullptr) collect_variables(*projection.skip, out);
  if (projection.limit != nullptr) collect_variables(*projection.limit, out);
}

// Every name a clause mentions: its variables, and those its expressions read.
void collect_clause(const MatchClause& clause, std::set<std::string>& out) {
  if (clause.where != nullptr) collect_variables(*clause.where, out);
  if (clause.with != nullptr) collect_projection(*clause.with, out);
  if (clause.unwind != nullptr) collect_variables(*clause.unwind->list, out);
  if (clause.call != nullptr) collect_properties(clause.call->arguments, out);
  // Names the patterns bind count as mentioned, as well as the names their property values read.
  for (const PathPattern& path : clause.patterns) {
    out.insert(path.path_variable);
    out.insert(path.start.variable);
    collect_properties(path.start.properties, out);
    for (const PathStep& step : path.steps) {
      out.insert(step.relationship.variable);
      collect_properties(step.relationship.properties, out);
      out.insert(step.node.variable);
      collect_properties(step.node.properties, out);
    }
  }
}

// Whether a variable-length pattern may keep one walk per endpoint: only when the answer is
// the RETURN of a single part (a WITH or UNWIND between would count the walks, or carry them).
bool endpoints_suffice(const Query& query) {
  for (const MatchClause& clause : query.matches) {
    if (clause.with != nullptr || clause.unwind != nullptr) return false;
  }
  return multiplicity_free(query.ret);
}

}  // namespace

Result<exec::OperatorPtr> plan_query(const Query& query, BindContext& context) {
  Scope scope;
  // endpoints_only is decided once for the whole query; OPTIONAL MATCH planners inherit it, EXISTS
  // planners are built with false.
  Planner planner(context, scope, endpoints_suffice(query));
  OperatorPtr plan;
  std::set<std::string> bound;
  // later[i]: the names mentioned by the clauses after clause i and by RETURN.
  std::vector<std::set<std::string>> later(query.matches.size());
  std::set<std::string> mentioned;
  collect_projection(query.ret, mentioned);
  // Walked backwards: later[i] is taken before clause i's own names are added. For clauses c0, c1
  // and RETURN r, later[1] holds r's names and later[0] those of r and c1. The `i-- > 0` form
  // stops at zero and handles a query with no clauses.
  for (std::size_t i = query.matches.size(); i-- > 0;) {
    later[i] = mentioned;
    collect_clause(query.matches[i], mentioned);
  }
  for (std::size_t index = 0; index < query.matches.size(); ++index) {
    const MatchClause& clause = query.matches[index];
    // The first field set decides the kind of clause, tested as CALL, then WITH or UNWIND, then
    // OPTIONAL, else a plain MATCH.
    if (clause.call != nullptr) {
      VLM_ASSIGN(plan, planner.plan_call(clause, std::move(plan), bound));
    } else if (clause.with != nullptr || clause.unwind != nullptr) {
      // WITH and UNWIND need an input row; at the start of a query that is a single row.
      if (plan == nullptr) plan = std::make_unique<exec::SingleRowOperator>();
      if (clause.with != nullptr) {
        VLM_ASSIGN(plan, planner.plan_with(clause, std::move(plan), bound));
      } else {
        VLM_ASSIGN(plan, planner.plan_unwind(*clause.unwind, std::move(plan), bound, later[index]));
      }
    } else if (clause.optional) {
      VLM_ASSIGN(plan, planner.plan_optional(clause, std::move(plan), bound));
    } else {
      // A plain MATCH is bound in the shared scope, so its variables stay visible to later
      // clauses.
      VLM_ASSIGN(BoundMatch match, bind_match(clause, scope, context));
      VLM_ASSIGN(plan, planner.plan_match(match, std::move(plan), bound));
    }
  }
  // A query of RETURN alone is projected over a single row.
  if (plan == nullptr) plan = std::make_unique<exec::SingleRowOperator>();
  return planner.plan_return(query.ret, std::move(plan));
}

}  // namespace velmora::query
