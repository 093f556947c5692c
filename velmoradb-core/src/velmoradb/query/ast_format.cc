/*
 * Turns a parsed query tree back into query text. Each clause, pattern and expression is appended
 * to one growing string by a family of append_* helpers that call each other recursively, and the
 * public format_* functions each start an empty string and hand it to the helper for their root.
 * Names go through a single quoting helper, and string literals through a single escaping helper.
 * Every unary, binary and IS NULL node is wrapped in its own parentheses, so the text shows the
 * grouping of the tree and does not depend on operator precedence.
 */
#include "velmoradb/query/ast_format.h"

#include <charconv>
#include <string_view>

#include "velmoradb/query/lexer.h"

namespace velmora::query {
namespace {

// A name that is a plain name and not a reserved word is written as is. Any other name is
// back-quoted, and each back-quote inside it is doubled: a`b becomes `a``b`, and an empty name
// becomes ``.
void append_name(std::string& out, std::string_view name) {
  if (is_plain_name(name) && !is_reserved_word(name)) {
    out += name;
    return;
  }
  out += '`';
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void append_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\'';
  for (const char c : value) {
    // The unsigned copy is needed for the range test and the nibble lookups, because a plain char
    // may be signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '\'';
}

// std::to_chars without a format argument writes the shortest text that reads back as the same
// double.
void append_float(std::string& out, double value) {
  char buffer[64];
  const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, failure == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  out += text;
  // A float whose text has neither a '.' nor an exponent gets ".0" appended, so 3.0 prints as
  // "3.0" and not as the integer "3".
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Maps each operator to its query spelling. Any value outside the listed cases yields "?".
const char* binary_operator(BinaryOp op) {
  switch (op) {
    case BinaryOp::kOr: return "OR";
    case BinaryOp::kXor: return "XOR";
    case BinaryOp::kAnd: return "AND";
    case BinaryOp::kEqual: return "=";
    case BinaryOp::kNotEqual: return "<>";
    case BinaryOp::kLess: return "<";
    case BinaryOp::kLessEqual: return "<=";
    case BinaryOp::kGreater: return ">";
    case BinaryOp::kGreaterEqual: return ">=";
    case BinaryOp::kIn: return "IN";
    case BinaryOp::kStartsWith: return "STARTS WITH";
    case BinaryOp::kEndsWith: return "ENDS WITH";
    case BinaryOp::kContains: return "CONTAINS";
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSubtract: return "-";
    case BinaryOp::kMultiply: return "*";
    case BinaryOp::kDivide: return "/";
    case BinaryOp::kModulo: return "%";
  }
  return "?";
}

// These are declared ahead because expressions, patterns and MATCH bodies nest inside each other:
// an EXISTS expression holds a MATCH body, and a pattern's property map holds expressions.
void append_expression(std::string& out, const Expression& e);
void append_match_body(std::string& out, const MatchClause& match);
void append_call(std::string& out, const MatchClause& match);

// An empty map writes nothing at all. Otherwise it writes " {key: value, ...}" with a leading
// space, in the order of the entries.
void append_properties(std::string& out, const std::vector<PropertyEntry>& properties) {
  if (properties.empty()) return;
  out += " {";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += ", ";
    append_name(out, properties[i].key);
    out += ": ";
    append_expression(out, *properties[i].value);
  }
  out += '}';
}

// Writes "(" variable, then ":Label" for each label, then any property map, then ")". An anonymous
// node with no labels and no properties comes out as "()".
void append_node(std::string& out, const NodePattern& node) {
  out += '(';
  if (!node.variable.empty()) append_name(out, node.variable);
  for (const std::string& label : node.labels) {
    out += ':';
    append_name(out, label);
  }
  append_properties(out, node.properties);
  out += ')';
}

// kIn opens with "<-[" and kOut closes with "]->". The remaining direction gets plain dashes on
// both sides, as in -[:T]-.
void append_relationship(std::string& out, const RelPattern& rel) {
  out += rel.direction == Direction::kIn ? "<-[" : "-[";
  if (!rel.variable.empty()) append_name(out, rel.variable);
  for (std::size_t i = 0; i < rel.types.size(); ++i) {
    out += i == 0 ? ":" : "|";
    append_name(out, rel.types[i]);
  }
  // The hop bounds come out as "*", "*lo..", "*..hi" or "*lo..hi". For example, min 1 and max 3
  // give "*1..3". With SHORTEST set, the text is "*SHORTEST " followed by the bounds.
  if (rel.variable_length) {
    out += rel.shortest ? "*SHORTEST " : "*";
    if (rel.min_hops != nullptr) append_expression(out, *rel.min_hops);
    if (rel.max_hops != nullptr) {
      out += "..";
      append_expression(out, *rel.max_hops);
    } else if (rel.min_hops != nullptr) {
      out += "..";
    }
  }
  append_properties(out, rel.properties);
  out += rel.direction == Direction::kOut ? "]->" : "]-";
}

// Writes "p = " when the path is named, then the start node, then each relationship and node pair
// in order.
void append_pattern(std::string& out, const PathPattern& pattern) {
  if (!pattern.path_variable.empty()) {
    append_name(out, pattern.path_variable);
    out += " = ";
  }
  append_node(out, pattern.start);
  for (const PathStep& step : pattern.steps) {
    append_relationship(out, step.relationship);
    append_node(out, step.node);
  }
}

// Writes the comma-separated patterns and an optional WHERE. Both MATCH clauses and EXISTS
// subqueries use this.
void append_match_body(std::string& out, const MatchClause& match) {
  for (std::size_t i = 0; i < match.patterns.size(); ++i) {
    if (i > 0) out += ", ";
    append_pattern(out, match.patterns[i]);
  }
  if (match.where != nullptr) {
    out += " WHERE ";
    append_expression(out, *match.where);
  }
}

// Requires match.call to be non-null. The argument map is always written, so no arguments gives
// "({})". The YIELD keyword is always written too. An item gets " AS variable" only when its
// variable differs from its column.
void append_call(std::string& out, const MatchClause& match) {
  const CallClause& call = *match.call;
  out += "CALL ";
  append_name(out, call.procedure);
  out += "({";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (i > 0) out += ", ";
    append_name(out, call.arguments[i].key);
    out += ": ";
    append_expression(out, *call.arguments[i].value);
  }
  out += "}) YIELD ";
  for (std::size_t i = 0; i < call.yields.size(); ++i) {
    if (i > 0) out += ", ";
    append_name(out, call.yields[i].column);
    if (call.yields[i].variable != call.yields[i].column) {
      out += " AS ";
      append_name(out, call.yields[i].variable);
    }
  }
  if (match.where != nullptr) {
    out += " WHERE ";
    append_expression(out, *match.where);
  }
}

// Writes one expression node and recurses into its children. Every case returns from inside the
// switch.
void append_expression(std::string& out, const Expression& e) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      switch (e.literal_kind) {
        case LiteralKind::kNull: out += "NULL"; break;
        case LiteralKind::kBool: out += e.bool_value ? "true" : "false"; break;
        // Integers come out in plain decimal, so they never gain the ".0" that marks a float.
        case LiteralKind::kInteger: out += std::to_string(e.int_value); break;
        case LiteralKind::kFloat: append_float(out, e.float_value); break;
        case LiteralKind::kString: append_string(out, e.name); break;
      }
      return;
    case ExprKind::kParameter:
      out += '$';
      // After '$' a plain name is written without the reserved-word check that append_name makes.
      // Any other parameter name is back-quoted through append_name.
      if (is_plain_name(e.name)) {
        out += e.name;
      } else {
        append_name(out, e.name);
      }
      return;
    case ExprKind::kVariable:
      append_name(out, e.name);
      return;
    case ExprKind::kProperty:
      append_expression(out, *e.children[0]);
      out += '.';
      append_name(out, e.name);
      return;
    case ExprKind::kList:
      out += '[';
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        if (i > 0) out += ", ";
        append_expression(out, *e.children[i]);
      }
      out += ']';
      return;
    case ExprKind::kUnary: {
      out += e.unary_op == UnaryOp::kNot ? "(NOT " : e.unary_op == UnaryOp::kNegate ? "(-" : "(+";
      std::string operand;
      // The operand is rendered into a separate string first, so its first character can be
      // checked before the two are joined.
      append_expression(operand, *e.children[0]);
      // "(- -9223372036854775808)", not "(--9223372036854775808)": the literal keeps its sign
      if (e.unary_op != UnaryOp::kNot && operand.front() == '-') out += ' ';
      out += operand;
      out += ')';
      return;
    }
    case ExprKind::kBinary:
      out += '(';
      append_expression(out, *e.children[0]);
      out += ' ';
      out += binary_operator(e.binary_op);
      out += ' ';
      append_expression(out, *e.children[1]);
      out += ')';
      return;
    case ExprKind::kIsNull:
      out += '(';
      append_expression(out, *e.children[0]);
      out += e.negated ? " IS NOT NULL)" : " IS NULL)";
      return;
    case ExprKind::kFunction:
      append_name(out, e.name);
      out += e.distinct ? "(DISTINCT " : "(";
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        if (i > 0) out += ", ";
        append_expression(out, *e.children[i]);
      }
      out += ')';
      return;
    case ExprKind::kCountStar:
      out += "count(*)";
      return;
    case ExprKind::kExists:
      out += "EXISTS { MATCH ";
      append_match_body(out, *e.subquery);
      out += " }";
      return;
    // The children are laid out as [operand] followed by (WHEN, THEN) pairs and then [ELSE]. For
    // CASE x WHEN 1 THEN 'a' ELSE 'b' END the children are x, 1, 'a', 'b'. With both flags set,
    // whens_end is 4 - 1 = 3, and the loop runs once with next = 1.
    case ExprKind::kCase: {
      out += "CASE";
      std::size_t next = 0;
      if (e.case_operand) {
        out += ' ';
        append_expression(out, *e.children[next++]);
      }
      const std::size_t whens_end = e.children.size() - (e.case_else ? 1 : 0);
      for (; next < whens_end; next += 2) {
        out += " WHEN ";
        append_expression(out, *e.children[next]);
        out += " THEN ";
        append_expression(out, *e.children[next + 1]);
      }
      if (e.case_else) {
        out += " ELSE ";
        append_expression(out, *e.children.back());
      }
      out += " END";
      return;
    }
  }
}

}  // namespace

// The three public entry points each build a fresh string from one root node.
std::string format_expression(const Expression& expression) {
  std::string out;
  append_expression(out, expression);
  return out;
}

std::string format_pattern(const PathPattern& pattern) {
  std::string out;
  append_pattern(out, pattern);
  return out;
}

// Shared by WITH and RETURN. It writes DISTINCT, the items with any aliases, then ORDER BY, SKIP
// and LIMIT in that fixed order, each only when present.
void append_projection(std::string& out, const ReturnClause& ret) {
  if (ret.distinct) out += "DISTINCT ";
  for (std::size_t i = 0; i < ret.items.size(); ++i) {
    if (i > 0) out += ", ";
    append_expression(out, *ret.items[i].expression);
    if (ret.items[i].alias.has_value()) {
      out += " AS ";
      append_name(out, *ret.items[i].alias);
    }
  }
  for (std::size_t i = 0; i < ret.order_by.size(); ++i) {
    out += i == 0 ? " ORDER BY " : ", ";
    append_expression(out, *ret.order_by[i].expression);
    if (ret.order_by[i].descending) out += " DESC";
  }
  if (ret.skip != nullptr) {
    out += " SKIP ";
    append_expression(out, *ret.skip);
  }
  if (ret.limit != nullptr) {
    out += " LIMIT ";
    append_expression(out, *ret.limit);
  }
}

// Each clause becomes one piece of text followed by a single space, and RETURN always comes last.
// A clause is written as a CALL if call is set, otherwise as WITH, otherwise as UNWIND, and only
// when none of those is set as MATCH or OPTIONAL MATCH.
std::string format_query(const Query& query) {
  std::string out;
  for (const MatchClause& match : query.matches) {
    if (match.call != nullptr) {
      append_call(out, match);
    } else if (match.with != nullptr) {
      out += "WITH ";
      append_projection(out, *match.with);
      if (match.where != nullptr) {
        out += " WHERE ";
        append_expression(out, *match.where);
      }
    } else if (match.unwind != nullptr) {
      out += "UNWIND ";
      append_expression(out, *match.unwind->list);
      out += " AS ";
      append_name(out, match.unwind->variable);
    } else {
      out += match.optional ? "OPTIONAL MATCH " : "MATCH ";
      append_match_body(out, match);
    }
    out += ' ';
  }
  out += "RETURN ";
  append_projection(out, query.ret);
  return out;
}

}  // namespace velmora::query
