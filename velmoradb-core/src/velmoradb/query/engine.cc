/*
 * Turns a query text into results or a plan listing. plan_text parses the text, opens the bundle's
 * catalog at the requested snapshot and plans the query, keeping the catalog's owner beside the
 * root operator. run_query adds the deadline, cancel token, snapshot and limits, then collects the
 * batches. explain_query prints the same tree without executing it. in_scan_subset accepts a text
 * only when the subset parser and the full parser read it the same way.
 */
#include "velmoradb/query/engine.h"

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/query/catalog.h"
#include "velmoradb/query/parser.h"
#include "velmoradb/query/planner.h"

namespace velmora::query {
namespace {

// Binding receives only a raw pointer to the catalog, so this shared owner travels with the plan
// root.
struct PlannedQuery {
  std::shared_ptr<Catalog> catalog;
  exec::OperatorPtr root;
};

Result<PlannedQuery> plan_text(std::string_view bundle_path, std::string_view text, const QueryOptions& options) {
  VLM_TRY(initialize_arrow());
  VLM_ASSIGN(Query query, parse_query(text));
  PlannedQuery planned;
  // The catalog is opened after parsing, so a syntax error is reported without touching the
  // bundle.
  VLM_ASSIGN(planned.catalog, Catalog::open(bundle_path, options.class_iri_prefix, options.snapshot_lsn));
  BindContext context{text, planned.catalog.get(), &options.parameters};
  VLM_ASSIGN(planned.root, plan_query(query, context));
  return planned;
}

}  // namespace

Result<QueryResult> run_query(std::string_view bundle_path, std::string_view text, const QueryOptions& options) {
  exec::ExecContext context;
  // The deadline starts before planning, so opening the catalog and planning count toward the
  // timeout.
  if (options.timeout.has_value()) context.deadline = exec::QueryDeadline::after(*options.timeout);
  context.cancel = options.cancel;
  VLM_ASSIGN(PlannedQuery planned, plan_text(bundle_path, text, options));
  // Stops a query whose deadline passed, or that was cancelled, while it was planned, before any
  // operator runs.
  VLM_TRY(exec::check_interrupt(context));
  context.snapshot_lsn = planned.catalog->snapshot_lsn();
  context.limits = options.limits;
  QueryResult result;
  result.schema = planned.root->output_schema();
  VLM_ASSIGN(result.batches, exec::collect(*planned.root, context));
  return result;
}

Result<std::string> explain_query(std::string_view bundle_path, std::string_view text, const QueryOptions& options) {
  VLM_ASSIGN(PlannedQuery planned, plan_text(bundle_path, text, options));
  return exec::explain_tree(*planned.root);
}

bool in_scan_subset(std::string_view text) {
  Result<ParsedQuery> subset = parse_wend_subset(text);
  if (!subset.is_ok()) return false;
  Result<Query> parsed = parse_query(text);
  if (!parsed.is_ok()) return false;
  const Query& query = parsed.value();
  if (query.matches.size() != 1) return false;
  const MatchClause& match = query.matches.front();
  if (match.optional || match.where != nullptr || match.patterns.size() != 1) return false;
  const PathPattern& pattern = match.patterns.front();
  if (!pattern.path_variable.empty() || !pattern.steps.empty()) return false;
  if (pattern.start.labels.size() != 1 || !pattern.start.properties.empty()) return false;
  const ReturnClause& ret = query.ret;
  if (ret.distinct || !ret.order_by.empty() || ret.skip != nullptr || ret.limit != nullptr) return false;
  // Both readings must agree on the label and on every column, so that nothing the subset
  // reader would have folded into a name (a comment, a semicolon) is taken for the subset.
  if (subset.value().class_name != pattern.start.labels.front()) return false;
  const std::vector<std::string>& columns = subset.value().return_items;
  if (columns.size() != ret.items.size()) return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReturnItem& item = ret.items[i];
    if (item.alias.has_value() || item.expression->kind != ExprKind::kProperty) return false;
    if (item.expression->children[0]->kind != ExprKind::kVariable) return false;
    // For example, the subset item "n.name" matches only the property `name` read from variable
    // `n`, with no alias.
    if (columns[i] != item.expression->children[0]->name + "." + item.expression->name) return false;
  }
  return true;
}

}  // namespace velmora::query
