// Query text of the full language: parsed, and every tree checked. Its spans lie inside the
// text, its canonical text parses back to the same canonical text (unless that text, with its
// added parentheses, nests past the bound), and every failure carries a query error code with
// the line and column it points at.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "velmoradb/query/ast_format.h"
#include "velmoradb/query/parser.h"

namespace {

using namespace velmora;
using namespace velmora::query;

void check_span(SourceSpan span, std::string_view text, const char* what) {
  velmora::fuzz::require(span.begin <= span.end && span.end <= text.size(), what,
                         std::to_string(span.begin) + ".." + std::to_string(span.end));
}

void check_spans(const MatchClause& match, std::string_view text);

void check_spans(const Expression& e, std::string_view text) {
  check_span(e.span, text, "an expression's span lies in the text");
  for (const ExprNode& child : e.children) {
    velmora::fuzz::require(child != nullptr, "no expression has a missing child");
    check_spans(*child, text);
  }
  if (e.kind == ExprKind::kExists) {
    velmora::fuzz::require(e.subquery != nullptr, "EXISTS has its subquery");
    check_spans(*e.subquery, text);
  }
}

void check_spans(const std::vector<PropertyEntry>& properties, std::string_view text) {
  for (const PropertyEntry& entry : properties) {
    check_span(entry.span, text, "a property entry's span lies in the text");
    check_spans(*entry.value, text);
  }
}

void check_spans(const MatchClause& match, std::string_view text) {
  check_span(match.span, text, "a match clause's span lies in the text");
  for (const PathPattern& pattern : match.patterns) {
    check_span(pattern.span, text, "a pattern's span lies in the text");
    check_spans(pattern.start.properties, text);
    for (const PathStep& step : pattern.steps) {
      check_span(step.relationship.span, text, "a relationship's span lies in the text");
      check_spans(step.relationship.properties, text);
      if (step.relationship.min_hops) check_spans(*step.relationship.min_hops, text);
      if (step.relationship.max_hops) check_spans(*step.relationship.max_hops, text);
      check_span(step.node.span, text, "a node's span lies in the text");
      check_spans(step.node.properties, text);
    }
  }
  if (match.where) check_spans(*match.where, text);
}

void check_tree(const Query& query, std::string_view text) {
  for (const MatchClause& match : query.matches) check_spans(match, text);
  velmora::fuzz::require(!query.ret.items.empty(), "a query returns at least one item");
  for (const ReturnItem& item : query.ret.items) {
    check_span(item.span, text, "a return item's span lies in the text");
    check_spans(*item.expression, text);
    velmora::fuzz::require(text.substr(item.span.begin).starts_with(item.text), "an item's text is where it stands",
                           item.text);
  }
  for (const SortItem& item : query.ret.order_by) check_spans(*item.expression, text);
  if (query.ret.skip) check_spans(*query.ret.skip, text);
  if (query.ret.limit) check_spans(*query.ret.limit, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Result<Query> parsed = parse_query(text);
    if (!parsed.is_ok()) {
      const VelmoraError& error = parsed.error();
      const bool known = std::strcmp(error.code, code::kQuerySyntax) == 0 ||
                         std::strcmp(error.code, code::kQueryUnsupported) == 0 ||
                         std::strcmp(error.code, code::kQueryTooDeep) == 0;
      velmora::fuzz::require(known, "a parse fails with a query error code", error.code);
      velmora::fuzz::require(error.message.find(" at line ") != std::string::npos, "a parse error names its line",
                             error.message);
      return 0;
    }
    check_tree(parsed.value(), text);
    const std::string canonical = format_query(parsed.value());
    Result<Query> reparsed = parse_query(canonical);
    // The canonical text puts every operator node in parentheses, and each takes a level of
    // nesting: a text near the bound may pass where its canonical text does not.
    if (!reparsed.is_ok() && std::strcmp(reparsed.error().code, code::kQueryTooDeep) == 0) return 0;
    velmora::fuzz::require(reparsed.is_ok(), "the canonical text parses",
                           canonical + "\n" + (reparsed.is_ok() ? "" : reparsed.error().message));
    velmora::fuzz::require(format_query(reparsed.value()) == canonical, "the canonical text parses back to itself",
                           canonical + "\n" + format_query(reparsed.value()));
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
