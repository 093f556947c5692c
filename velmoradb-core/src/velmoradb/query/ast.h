// The syntax tree of a Wend query, as the parser reads it: names are not resolved and nothing
// is checked against a bundle (that is the binder's work). Every node keeps the byte span of
// its text, so that later errors can point at line and column.
//
//   Query          reading clauses (MATCH, OPTIONAL MATCH, CALL, WITH, UNWIND), then RETURN
//   MatchClause    comma-separated path patterns and an optional WHERE
//   PathPattern    (a)-[r:T]->(b)<-[:U*1..3]-(c), optionally named: p = ...
//   Expression     one tagged node type for every expression form
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::query {

// Byte offsets [begin, end) into the query text.
struct SourceSpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

struct Expression;
struct MatchClause;
using ExprNode = std::unique_ptr<Expression>;

enum class ExprKind {
  kLiteral,    // literal_kind and the matching value
  kParameter,  // name: "$name" without the dollar
  kVariable,   // name
  kProperty,   // children[0].name (key in `name`): subject is any expression, usually a variable
  kList,       // children: the items of [a, b, ...]
  kUnary,      // unary_op, children[0]
  kBinary,     // binary_op, children[0] op children[1]
  kIsNull,     // children[0] IS NULL, or IS NOT NULL when `negated`
  kFunction,   // name (as written; matched case-insensitively), children: arguments,
               // `distinct` for count(DISTINCT x)
  kCountStar,  // count(*)
  kExists,     // EXISTS { MATCH ... [WHERE ...] }: `subquery`
  kCase,       // CASE [operand] WHEN a THEN b ... [ELSE c] END: children are the operand when
               // `case_operand`, then each WHEN and its THEN, then the ELSE when `case_else`
};

enum class LiteralKind { kNull, kBool, kInteger, kFloat, kString };

enum class UnaryOp { kNot, kNegate, kPlus };

enum class BinaryOp {
  kOr,
  kXor,
  kAnd,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kIn,
  kStartsWith,
  kEndsWith,
  kContains,
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kModulo,
};

struct Expression {
  ExprKind kind = ExprKind::kLiteral;
  SourceSpan span;

  LiteralKind literal_kind = LiteralKind::kNull;
  bool bool_value = false;
  std::int64_t int_value = 0;
  double float_value = 0;
  // A string literal's value (escapes decoded), or the name of a parameter, variable,
  // property key or function.
  std::string name;

  UnaryOp unary_op = UnaryOp::kNot;
  BinaryOp binary_op = BinaryOp::kAnd;
  bool negated = false;   // IS NOT NULL
  bool distinct = false;  // count(DISTINCT x), sum(DISTINCT x), ...
  bool case_operand = false;  // CASE x WHEN ...: compares x with each WHEN value
  bool case_else = false;     // CASE ... ELSE c END

  std::vector<ExprNode> children;
  std::unique_ptr<MatchClause> subquery;  // kExists
};

struct PropertyEntry {
  std::string key;
  ExprNode value;
  SourceSpan span;
};

struct NodePattern {
  std::string variable;             // empty when anonymous
  std::vector<std::string> labels;  // (v:A) gives {"A"}; (v:A:B) gives both
  std::vector<PropertyEntry> properties;
  SourceSpan span;
};

enum class Direction {
  kOut,   // -[]->
  kIn,    // <-[]-
  kBoth,  // -[]-  (either orientation)
};

struct RelPattern {
  std::string variable;            // empty when anonymous
  std::vector<std::string> types;  // [:A|B] gives both; empty when none is written
  std::vector<PropertyEntry> properties;
  Direction direction = Direction::kOut;
  // Variable length: `*`, `*n`, `*lo..hi`, `*..hi`, `*lo..`; bounds are integer literals or
  // parameters, absent where not written.
  bool variable_length = false;
  bool shortest = false;  // `* SHORTEST lo..hi`
  ExprNode min_hops;
  ExprNode max_hops;
  SourceSpan span;
};

struct PathStep {
  RelPattern relationship;
  NodePattern node;
};

struct PathPattern {
  std::string path_variable;  // p = (...)...; empty when unnamed
  NodePattern start;
  std::vector<PathStep> steps;
  SourceSpan span;
};

// CALL name({key: value, ...}) YIELD column [AS name], ... [WHERE condition]
struct YieldItem {
  std::string column;
  std::string variable;  // the alias, or the column's own name
  SourceSpan span;
};

struct CallClause {
  std::string procedure;
  SourceSpan name_span;
  std::vector<PropertyEntry> arguments;
  std::vector<YieldItem> yields;
  SourceSpan span;
};

struct ReturnClause;
struct WithClause;

// UNWIND list AS variable: one row per item of the list, for each row so far.
struct UnwindClause {
  ExprNode list;
  std::string variable;
  SourceSpan variable_span;
  SourceSpan span;
};

// One reading clause: a MATCH, or what stands in its place in the sequence.
struct MatchClause {
  // A CALL in the place of a MATCH: its yields bind variables as patterns do; `where` filters them.
  std::unique_ptr<CallClause> call;
  // WITH items [ORDER BY ...] [SKIP] [LIMIT] [WHERE ...]: a projection that ends one part of the
  // query; only its items are in scope after it, and `where` filters its rows.
  std::unique_ptr<ReturnClause> with;
  std::unique_ptr<UnwindClause> unwind;
  bool optional = false;
  std::vector<PathPattern> patterns;
  ExprNode where;  // null when absent
  SourceSpan span;
};

struct ReturnItem {
  ExprNode expression;
  std::optional<std::string> alias;  // AS name
  // The item's text as written (trimmed), which names the column when there is no alias and
  // the expression is not a property access.
  std::string text;
  SourceSpan span;
};

struct SortItem {
  ExprNode expression;
  bool descending = false;
  SourceSpan span;
};

struct ReturnClause {
  bool distinct = false;
  std::vector<ReturnItem> items;
  std::vector<SortItem> order_by;
  ExprNode skip;   // null when absent
  ExprNode limit;  // null when absent
  SourceSpan span;
};

struct Query {
  std::vector<MatchClause> matches;  // the reading clauses in order; empty for a lone RETURN
  ReturnClause ret;
};

// The depth of nested expressions, patterns and subqueries the parser accepts.
inline constexpr std::uint32_t kMaxParseDepth = 128;

}  // namespace velmora::query
