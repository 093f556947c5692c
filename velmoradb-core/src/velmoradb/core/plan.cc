/*
 * Turns a native execution plan given as JSON into a tree of operators and runs it against a
 * bundle. run_plan_with_schema parses the JSON under a depth limit, then build_operator walks it
 * from the root node, building each operator's "input" child by recursion before wrapping it. The
 * tree is executed under one snapshot context and its batches are conformed. The field helpers
 * report a missing or mistyped member as a plan error that names the field. run_plan is the same
 * run with the schema dropped.
 */
#include "velmoradb/core/plan.h"

#include <string>
#include <utility>

#include "velmoradb/core/bundle.h"
#include "velmoradb/core/storage.h"

namespace velmora {
namespace {

VelmoraError plan_error(std::string message) { return make_error(code::kPlan, std::move(message)); }

VelmoraError missing_field(std::string_view name) {
  return plan_error("missing required plan field: " + std::string(name));
}

VelmoraError not_an_integer(std::string_view name) {
  return plan_error("plan field must be a non-negative integer: " + std::string(name));
}

// The member `name` of `node` (the last one when repeated), or missing_field; a node that is
// not an object has no members.
Result<const JsonValue*> required_value(const JsonValue& node, std::string_view name) {
  const JsonValue* value = node.find_last(name);
  if (value == nullptr) return missing_field(name);
  return value;
}

Result<std::string> required_str(const JsonValue& node, std::string_view name) {
  VLM_ASSIGN(const JsonValue* value, required_value(node, name));
  if (value->kind != JsonValue::Kind::kString) return plan_error("plan field must be a string: " + std::string(name));
  return value->text;
}

Result<std::uint64_t> required_u64(const JsonValue& node, std::string_view name) {
  VLM_ASSIGN(const JsonValue* value, required_value(node, name));
  const std::optional<std::uint64_t> number = value->as_u64();
  if (!number.has_value()) return not_an_integer(name);
  return *number;
}

// An absent member and an explicit null both give no value; any other value must be a non-negative
// integer, so "skip": -1 or "skip": "2" fails with not_an_integer.
Result<std::optional<std::uint64_t>> optional_usize(const JsonValue& node, std::string_view name) {
  const JsonValue* value = node.find_last(name);
  if (value == nullptr || value->kind == JsonValue::Kind::kNull) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> number = value->as_u64();
  if (!number.has_value()) return not_an_integer(name);
  return number;
}

Result<const std::vector<JsonValue>*> required_array(const JsonValue& node, std::string_view name) {
  VLM_ASSIGN(const JsonValue* value, required_value(node, name));
  if (value->kind != JsonValue::Kind::kArray) return plan_error("plan field must be an array: " + std::string(name));
  return &value->items;
}

// order_by takes two shapes: a plain string naming the column, as "order_by": "age", or an array
// whose first entry's expr must be {"kind": "column", "name": ...}. Entries after the first are
// ignored, and a value that is neither a string nor an array fails as not an array.
Result<std::string> topk_column(const JsonValue& node) {
  const JsonValue* order_by = node.find_last("order_by");
  if (order_by != nullptr && order_by->kind == JsonValue::Kind::kString) return order_by->text;
  VLM_ASSIGN(const std::vector<JsonValue>* entries, required_array(node, "order_by"));
  if (entries->empty()) return plan_error("top_k requires at least one order_by expression");
  // front() is reached only after the empty check above, so the array has at least one entry here.
  const JsonValue* expr = entries->front().find_last("expr");
  if (expr == nullptr) return missing_field("expr");
  VLM_ASSIGN(std::string kind, required_str(*expr, "kind"));
  if (kind != "column") return plan_error("top_k currently supports column order expressions");
  return required_str(*expr, "name");
}

}  // namespace

// Each op reads only the members it needs, and members it does not read are ignored. A failure
// anywhere in a child aborts the whole build with that child's error.
Result<OperatorPtr> build_operator(std::string_view bundle_path, const JsonValue& node) {
  VLM_ASSIGN(std::string op, required_str(node, "op"));
  if (op == "node_scan") {
    // Every node_scan opens the bundle itself, so a plan with two scans opens it twice. Because
    // create is false, the node store must already exist.
    VLM_ASSIGN(Bundle bundle, open_bundle(bundle_path));
    VLM_ASSIGN(std::string class_iri, required_str(node, "class_iri"));
    VLM_ASSIGN(std::string local_name, required_str(node, "local_name"));
    VLM_ASSIGN(NodeStore store, open_node_store(bundle, class_iri, local_name, /*create=*/false));
    return OperatorPtr(std::make_unique<NodeScanOperator>(std::move(store)));
  }
  if (op == "batch_source_empty") {
    return OperatorPtr(std::make_unique<BatchSourceOperator>(std::vector<BatchPtr>()));
  }
  if (op == "filter_eq_u64") {
    VLM_ASSIGN(const JsonValue* input, required_value(node, "input"));
    VLM_ASSIGN(OperatorPtr child, build_operator(bundle_path, *input));
    VLM_ASSIGN(std::string column, required_str(node, "column"));
    VLM_ASSIGN(std::uint64_t value, required_u64(node, "value"));
    return FilterOperator::eq_u64(std::move(child), std::move(column), value);
  }
  if (op == "project") {
    VLM_ASSIGN(const std::vector<JsonValue>* items, required_array(node, "columns"));
    std::vector<std::string> columns;
    columns.reserve(items->size());
    // Every column entry is checked before the input is built, so a bad column list fails without
    // opening any store.
    for (const JsonValue& item : *items) {
      if (item.kind != JsonValue::Kind::kString) return plan_error("project columns must be an array of strings");
      columns.push_back(item.text);
    }
    VLM_ASSIGN(const JsonValue* input, required_value(node, "input"));
    VLM_ASSIGN(OperatorPtr child, build_operator(bundle_path, *input));
    return OperatorPtr(std::make_unique<ProjectOperator>(std::move(child), std::move(columns)));
  }
  if (op == "top_k") {
    VLM_ASSIGN(const JsonValue* input, required_value(node, "input"));
    VLM_ASSIGN(OperatorPtr child, build_operator(bundle_path, *input));
    VLM_ASSIGN(std::string column, topk_column(node));
    VLM_ASSIGN(std::optional<std::uint64_t> skip, optional_usize(node, "skip"));
    VLM_ASSIGN(std::optional<std::uint64_t> limit, optional_usize(node, "limit"));
    // An absent or null skip becomes 0, while limit is handed on as given, absent included.
    return OperatorPtr(std::make_unique<TopKOperator>(std::move(child), std::move(column), limit, skip.value_or(0)));
  }
  if (op == "hash_aggregate_count") {
    VLM_ASSIGN(const JsonValue* input, required_value(node, "input"));
    VLM_ASSIGN(OperatorPtr child, build_operator(bundle_path, *input));
    return OperatorPtr(std::make_unique<HashAggregateOperator>(std::move(child)));
  }
  // Op names are compared exactly, so "Project" or any unknown op ends here.
  return plan_error("unsupported native execution op: " + op);
}


Result<PlanResult> run_plan_with_schema(std::string_view bundle_path, std::string_view plan_json,
                                        std::optional<std::uint64_t> snapshot_lsn) {
  Result<JsonValue> plan = parse_json(plan_json, kMaxPlanDepth);
  // A JSON syntax or depth error is rewrapped as a plan error that keeps the parser's message.
  if (!plan.is_ok()) return plan_error("invalid native execution plan JSON: " + plan.error().message);
  VLM_ASSIGN(OperatorPtr root, build_operator(bundle_path, plan.value()));
  ExecCtx ctx{snapshot_lsn};
  VLM_ASSIGN(std::vector<BatchPtr> batches, execute_to_batches(*root, ctx));
  PlanResult result;
  result.batches = conform_result_batches(std::move(batches));
  // The schema comes from the first conformed batch when there is one, else from the root
  // operator. An empty result therefore still reports its columns.
  result.schema = result.batches.empty() ? root->output_schema() : result.batches.front()->schema();
  return result;
}

Result<std::vector<BatchPtr>> run_plan(std::string_view bundle_path, std::string_view plan_json,
                                       std::optional<std::uint64_t> snapshot_lsn) {
  // Runs the same path as run_plan_with_schema and returns only its batches.
  VLM_ASSIGN(PlanResult result, run_plan_with_schema(bundle_path, plan_json, snapshot_lsn));
  return std::move(result.batches);
}

}  // namespace velmora
