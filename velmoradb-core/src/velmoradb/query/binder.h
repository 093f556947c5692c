// The binder: names of a syntax tree resolved against the catalog.
//
//   bind_patterns     labels to node stores, types to edge stores, endpoint classes checked and
//                     filled in, anonymous variables named, pattern properties made conditions
//   ExpressionBinder  expressions to physical expressions over the columns the planner makes:
//                     variables to id columns, v.key to "v.key" columns (checked against the
//                     store's schema), parameters to literals, functions to kernels
//
// Errors name what is unknown or wrong and point at it (WN-3001 ... WN-3008).
#pragma once

#include <arrow/api.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/exec/expand.h"
#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/hash_aggregate.h"
#include "velmoradb/exec/store_snapshot.h"
#include "velmoradb/query/ast.h"
#include "velmoradb/query/catalog.h"

namespace velmora::query {

using Parameters = std::map<std::string, std::shared_ptr<arrow::Scalar>, std::less<>>;

// The most items a range() may hold.
inline constexpr std::int64_t kMaxRangeItems = 100'000'000;

// The longest variable-length pattern a query may ask for.
inline constexpr std::uint32_t kMaxHops = 30;

// kValue: a plain column (what a CALL yields besides its node).
enum class VariableKind { kNode, kRelationship, kRelationshipList, kPath, kValue };

struct Variable {
  VariableKind kind = VariableKind::kNode;
  std::string name;   // the column holding it
  std::string label;  // node: its label; relationship: its type
  std::shared_ptr<exec::StoreSnapshot> store;
  SourceSpan span;
};

// One relationship of a pattern, bound: from `left` to `right` as written.
struct BoundStep {
  std::string rel;    // the relationship variable (made up when anonymous)
  bool rel_named = false;
  std::shared_ptr<exec::StoreSnapshot> edges;
  exec::ExpandDirection direction = exec::ExpandDirection::kOut;  // seen from `left`
  bool variable_length = false;
  bool shortest = false;
  std::uint32_t min_hops = 1;
  std::uint32_t max_hops = 1;
  std::string left;
  std::string right;
  std::string nodes_column;  // variable-length steps of a named path: the walk's nodes
  // The labels of the edge store's declared endpoint classes, when it declares both.
  std::optional<std::string> src_label;
  std::optional<std::string> dst_label;
  SourceSpan span;
};

struct BoundPath {
  std::string path_variable;  // empty when unnamed
  std::string start;
  std::vector<BoundStep> steps;
  SourceSpan span;
};

// A MATCH clause bound: its patterns, and its conditions (WHERE split at AND, plus the
// property maps of its patterns) still as syntax, bound when the planner places them.
struct BoundMatch {
  bool optional = false;
  std::vector<BoundPath> paths;
  std::vector<std::string> node_variables;  // in order of first appearance
  std::vector<const Expression*> conditions;
  // Property-map entries: variable, key and value expression.
  struct PropertyCondition {
    std::string variable;
    std::string key;
    const Expression* value;
    SourceSpan span;
  };
  std::vector<PropertyCondition> property_conditions;
  SourceSpan span;
};

// Variables in scope at a point of the query.
class Scope {
 public:
  const Variable* find(std::string_view name) const;
  void add(Variable variable) { variables_[variable.name] = std::move(variable); }
  void remove(std::string_view name) {
    if (auto found = variables_.find(name); found != variables_.end()) variables_.erase(found);
  }
  const std::map<std::string, Variable, std::less<>>& all() const { return variables_; }
  // Named paths, for nodes(p), rels(p) and length(p).
  const BoundPath* find_path(std::string_view name) const;
  void add_path(BoundPath path) { paths_[path.path_variable] = std::move(path); }

 private:
  std::map<std::string, Variable, std::less<>> variables_;
  std::map<std::string, BoundPath, std::less<>> paths_;
};

// State shared by the binding of one query: the text (for error positions), the catalog, the
// parameters, and a counter for made-up names.
struct BindContext {
  std::string_view text;
  Catalog* catalog = nullptr;
  const Parameters* parameters = nullptr;
  std::uint32_t next_name = 0;
  std::string fresh_name(std::string_view kind) {
    std::string name(1, '#');
    name.append(kind);
    name.append(std::to_string(next_name++));
    return name;
  }
  VelmoraError error(const char* code, std::string message, SourceSpan span) const;
};

// Binds the patterns of `clause`, adding their new variables to `scope`. Variables already in
// `scope` keep their store; a label given again must agree with it.
Result<BoundMatch> bind_match(const MatchClause& clause, Scope& scope, BindContext& context);

// An aggregate found in an expression, replaced there by a reference to its output column.
struct BoundAggregate {
  exec::AggregateFunction function = exec::AggregateFunction::kCountStar;
  bool distinct = false;
  exec::ExprPtr input;  // null for count(*)
  std::string output;
  std::string text;     // as written, to match ORDER BY items
};

class ExpressionBinder {
 public:
  ExpressionBinder(const Scope& scope, BindContext& context) : scope_(scope), context_(context) {}

  // Aggregates are allowed (and collected) only after this is called.
  void allow_aggregates(std::vector<BoundAggregate>* sink) { aggregates_ = sink; }

  Result<exec::ExprPtr> bind(const Expression& expression);

  // The properties the bound expressions read, as (variable, key) pairs.
  const std::set<std::pair<std::string, std::string>>& properties() const { return properties_; }
  // The variables the bound expressions read (properties' subjects included).
  const std::set<std::string>& variables() const { return variables_; }

 private:
  Result<exec::ExprPtr> bind_function(const Expression& expression);
  Result<exec::ExprPtr> bind_range(const Expression& expression);
  Result<exec::ExprPtr> bind_path_function(const Expression& expression, std::string_view function);
  Result<exec::ExprPtr> bind_aggregate(const Expression& expression, exec::AggregateFunction function);
  Result<std::shared_ptr<arrow::Scalar>> constant(const Expression& expression);

  const Scope& scope_;
  BindContext& context_;
  std::vector<BoundAggregate>* aggregates_ = nullptr;
  bool inside_aggregate_ = false;
  std::set<std::pair<std::string, std::string>> properties_;
  std::set<std::string> variables_;
};

// The variables an expression mentions (without binding it), properties' subjects included.
void collect_variables(const Expression& expression, std::set<std::string>& out);

// Whether an expression holds an aggregate function call outside any EXISTS.
bool has_aggregate(const Expression& expression);

// The value of SKIP, LIMIT or a hop bound: a non-negative integer literal or parameter.
Result<std::uint64_t> bind_count(const Expression& expression, BindContext& context, std::string_view what);

}  // namespace velmora::query
