// Query text of the full language: parsed, and every tree checked. Its spans lie inside the
// text, its canonical text parses back to the same canonical text (unless that text, with its
// added parentheses, nests past the bound), and every failure carries a query error code with
// the line and column it points at. A text that parses is then bound, planned and run against a
// small graph made at start-up (people who know each other, a cycle and a self-loop among them,
// some rows at a later sequence number), with parameters and tight execution bounds; a result's
// batches must all have the schema the plan announced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/storage.h"
#include "velmoradb/query/ast_format.h"
#include "velmoradb/query/engine.h"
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
  if (match.call != nullptr) {
    check_span(match.call->span, text, "a call's span lies in the text");
    check_span(match.call->name_span, text, "a call's name lies in the text");
    check_spans(match.call->arguments, text);
    velmora::fuzz::require(!match.call->yields.empty(), "a call yields at least one column");
    for (const YieldItem& item : match.call->yields) check_span(item.span, text, "a yield's span lies in the text");
  }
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

// RETURN, and WITH, which projects the same way.
void check_projection(const ReturnClause& projection, std::string_view text) {
  velmora::fuzz::require(!projection.items.empty(), "a projection has at least one item");
  for (const ReturnItem& item : projection.items) {
    check_span(item.span, text, "a projected item's span lies in the text");
    check_spans(*item.expression, text);
    velmora::fuzz::require(text.substr(item.span.begin).starts_with(item.text), "an item's text is where it stands",
                           item.text);
  }
  for (const SortItem& item : projection.order_by) check_spans(*item.expression, text);
  if (projection.skip) check_spans(*projection.skip, text);
  if (projection.limit) check_spans(*projection.limit, text);
}

void check_tree(const Query& query, std::string_view text) {
  for (const MatchClause& match : query.matches) {
    check_spans(match, text);
    if (match.with != nullptr) check_projection(*match.with, text);
    if (match.unwind != nullptr) {
      check_span(match.unwind->span, text, "an unwind's span lies in the text");
      check_span(match.unwind->variable_span, text, "an unwind's variable lies in the text");
      check_spans(*match.unwind->list, text);
    }
  }
  check_projection(query.ret, text);
}

// Person (two appends, the second at sequence number 2), City, knows (Person to Person, with a
// cycle and a self-loop) and livesIn (Person to City).
const std::string& graph_bundle() {
  static const std::string path = [] {
    using velmora::fuzz::array_of;
    using velmora::fuzz::class_iri;
    using velmora::fuzz::setup;
    const Bundle bundle =
        setup(create_bundle((velmora::fuzz::scratch_dir() / "graph").string(), false), "creating the graph bundle");
    auto append = [&](const StoreTraits& traits, const char* name, std::optional<std::string> src,
                      std::optional<std::string> dst, const std::shared_ptr<arrow::Schema>& schema,
                      std::vector<std::shared_ptr<arrow::Array>> columns, std::uint64_t lsn) {
      Store store = setup(open_store(traits, bundle, traits.is_edge ? class_iri(std::string("p/") + name)
                                                                    : class_iri(name),
                                     name, src, dst, true),
                          "opening a graph store");
      const std::int64_t rows = columns.front()->length();
      const std::string stream =
          velmora::fuzz::ipc_stream({arrow::RecordBatch::Make(schema, rows, std::move(columns))});
      setup(append_batch_ipc_stream(store, stream, lsn).status(), "appending to a graph store");
    };
    auto people = arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("age", arrow::int64())});
    append(kNodeStoreTraits, "Person", std::nullopt, std::nullopt, people,
           {array_of(arrow::utf8(), R"(["Ada", "Grace", "Linus", "Bob", "Eve"])"),
            array_of(arrow::int64(), "[36, null, 28, 51, 19]")}, 1);
    append(kNodeStoreTraits, "Person", std::nullopt, std::nullopt, people,
           {array_of(arrow::utf8(), R"(["Zoe", "\u00c9mile"])"), array_of(arrow::int64(), "[44, -3]")}, 2);
    append(kNodeStoreTraits, "City", std::nullopt, std::nullopt, arrow::schema({arrow::field("name", arrow::utf8())}),
           {array_of(arrow::utf8(), R"(["Oslo", "Lima"])")}, 1);
    auto knows = arrow::schema({arrow::field("src", arrow::uint64()), arrow::field("dst", arrow::uint64()),
                                arrow::field("weight", arrow::int64())});
    append(kEdgeStoreTraits, "knows", class_iri("Person"), class_iri("Person"), knows,
           {array_of(arrow::uint64(), "[0, 1, 2, 2, 3, 4]"), array_of(arrow::uint64(), "[1, 2, 0, 2, 4, 0]"),
            array_of(arrow::int64(), "[1, 5, null, 2, 7, 3]")}, 1);
    append(kEdgeStoreTraits, "knows", class_iri("Person"), class_iri("Person"), knows,
           {array_of(arrow::uint64(), "[5, 6]"), array_of(arrow::uint64(), "[6, 0]"),
            array_of(arrow::int64(), "[4, 4]")}, 2);
    auto lives = arrow::schema({arrow::field("src", arrow::uint64()), arrow::field("dst", arrow::uint64())});
    append(kEdgeStoreTraits, "livesIn", class_iri("Person"), class_iri("City"), lives,
           {array_of(arrow::uint64(), "[0, 1, 2, 5]"), array_of(arrow::uint64(), "[0, 1, 1, 0]")}, 1);
    return bundle.root.string();
  }();
  return path;
}

// Runs a parsed text; any failure must be an engine error with a code, never a crash or a hang
// (the bounds below keep every plan small).
void run_on_graph(std::string_view text, std::size_t size) {
  QueryOptions options;
  options.class_iri_prefix = std::string(kDefaultClassIriPrefix);
  if (size % 3 == 1) options.snapshot_lsn = 1;
  if (size % 3 == 2) options.snapshot_lsn = 2;
  options.parameters["name"] = std::make_shared<arrow::StringScalar>("Ada");
  options.parameters["n"] = std::make_shared<arrow::Int64Scalar>(2);
  options.parameters["nothing"] = arrow::MakeNullScalar(arrow::null());
  options.parameters["names"] = std::make_shared<arrow::ListScalar>(
      velmora::fuzz::array_of(arrow::utf8(), R"(["Ada", null, "Eve"])"));
  options.limits.max_expansion_rows = 20'000;
  options.limits.max_held_rows = 20'000;
  options.limits.max_intermediate_rows = 200'000;
  Result<QueryResult> result = run_query(graph_bundle(), text, options);
  if (!result.is_ok()) {
    velmora::fuzz::require(result.error().code != nullptr && *result.error().code != '\0',
                           "a failed query has an error code", result.error().message);
    return;
  }
  for (const auto& batch : result.value().batches) {
    velmora::fuzz::require(batch->schema()->Equals(*result.value().schema, false),
                           "every batch has the announced schema", batch->schema()->ToString());
    velmora::fuzz::require(batch->ValidateFull().ok(), "every batch is valid Arrow data");
  }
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
    run_on_graph(text, size);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
