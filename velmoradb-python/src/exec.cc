// exec functions of the module: plan decoding and execution, query lowering and diagnostics.
#include "binding.h"
#include "registry.h"

#include <string_view>

#include "velmoradb/core/bundle.h"
#include "velmoradb/core/exec.h"
#include "velmoradb/core/json.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {
namespace {

// Plans nest one object per operator, so this also bounds build_operator's recursion.
constexpr int kMaxPlanDepth = 128;

// ---------------------------------------------------------------------------------------------
// Plan decoding: members are read in a fixed order per operator, and a child is built as soon
// as its "input" is read, so a child's error always comes before its parent's later members.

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

Result<std::string> topk_column(const JsonValue& node) {
  const JsonValue* order_by = node.find_last("order_by");
  if (order_by != nullptr && order_by->kind == JsonValue::Kind::kString) return order_by->text;
  VLM_ASSIGN(const std::vector<JsonValue>* entries, required_array(node, "order_by"));
  if (entries->empty()) return plan_error("top_k requires at least one order_by expression");
  const JsonValue* expr = entries->front().find_last("expr");
  if (expr == nullptr) return missing_field("expr");
  VLM_ASSIGN(std::string kind, required_str(*expr, "kind"));
  if (kind != "column") return plan_error("top_k currently supports column order expressions");
  return required_str(*expr, "name");
}

Result<OperatorPtr> build_operator(std::string_view bundle_path, const JsonValue& node) {
  VLM_ASSIGN(std::string op, required_str(node, "op"));
  if (op == "node_scan") {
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
    return OperatorPtr(std::make_unique<TopKOperator>(std::move(child), std::move(column), limit, skip.value_or(0)));
  }
  if (op == "hash_aggregate_count") {
    VLM_ASSIGN(const JsonValue* input, required_value(node, "input"));
    VLM_ASSIGN(OperatorPtr child, build_operator(bundle_path, *input));
    return OperatorPtr(std::make_unique<HashAggregateOperator>(std::move(child)));
  }
  return plan_error("unsupported native execution op: " + op);
}

// Decodes the plan, builds the operator tree and drains it; the tree is gone on return.
Result<std::vector<BatchPtr>> run_plan(std::string_view bundle_path, std::string_view plan_json,
                                       std::optional<std::uint64_t> snapshot_lsn) {
  Result<JsonValue> plan = parse_json(plan_json, kMaxPlanDepth);
  if (!plan.is_ok()) return plan_error("invalid native execution plan JSON: " + plan.error().message);
  VLM_ASSIGN(OperatorPtr root, build_operator(bundle_path, plan.value()));
  ExecCtx ctx{snapshot_lsn};
  return execute_to_batches(*root, ctx);
}

// The batches as one IPC stream, written straight into a new bytes object.
PyObject* new_ipc_stream_bytes(const std::vector<BatchPtr>& batches) {
  Result<std::uint64_t> size = measure_ipc_stream(batches);
  if (!size.is_ok()) return to_py_err(size.error());
  PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  if (!bytes) return nullptr;
  char* data = PyBytes_AsString(bytes.get());
  if (data == nullptr) return nullptr;
  Status written = write_ipc_stream_into(batches, reinterpret_cast<std::uint8_t*>(data), size.value());
  if (!written.is_ok()) return to_py_err(written.error());
  return bytes.release();
}

// PyArg_ParseTupleAndKeywords takes `char**` before Python 3.13.
template <std::size_t N>
char** keywords(const char* (&names)[N]) {
  return const_cast<char**>(names);
}

PyObject* execute_plan_impl(PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"bundle_path", "plan_json", "snapshot_lsn", nullptr};
  PyObject* bundle_arg = nullptr;
  PyObject* plan_arg = nullptr;
  PyObject* snapshot_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:execute_plan", keywords(kKeywords), &bundle_arg, &plan_arg,
                                   &snapshot_arg)) {
    return nullptr;
  }
  std::string bundle_path;
  std::string plan_json;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!to_text(bundle_arg, {"execute_plan", "bundle_path"}, &bundle_path)) return nullptr;
  if (!to_text(plan_arg, {"execute_plan", "plan_json"}, &plan_json)) return nullptr;
  if (!to_optional_u64(snapshot_arg, {"execute_plan", "snapshot_lsn"}, &snapshot_lsn)) return nullptr;
  Result<std::vector<BatchPtr>> batches = run_plan(bundle_path, plan_json, snapshot_lsn);
  if (!batches.is_ok()) return to_py_err(batches.error());
  PyRef result(PyList_New(0));
  if (!result) return nullptr;
  if (!batches.value().empty() && !list_put(result.get(), new_ipc_stream_bytes(batches.value()))) return nullptr;
  return result.release();
}

PyObject* lower_wend_plan_impl(PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"text", "class_iri_prefix", nullptr};
  PyObject* text_arg = nullptr;
  PyObject* prefix_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:lower_wend_plan", keywords(kKeywords), &text_arg,
                                   &prefix_arg)) {
    return nullptr;
  }
  std::string text;
  std::optional<std::string> prefix;
  if (!to_text(text_arg, {"lower_wend_plan", "text"}, &text)) return nullptr;
  if (!to_optional_text(prefix_arg, {"lower_wend_plan", "class_iri_prefix"}, &prefix)) return nullptr;
  Result<std::string> plan = lower_wend_plan_json(text, prefix);
  if (!plan.is_ok()) return to_py_err(plan.error());
  return new_text(plan.value());
}

PyObject* wend_diagnostic_impl(PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"text", nullptr};
  PyObject* text_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wend_diagnostic", keywords(kKeywords), &text_arg)) {
    return nullptr;
  }
  std::string text;
  if (!to_text(text_arg, {"wend_diagnostic", "text"}, &text)) return nullptr;
  const std::optional<Diagnostic> diagnostic = parse_diagnostic(text);
  if (!diagnostic.has_value()) Py_RETURN_NONE;

  const auto optional_count = [](const std::optional<std::uint64_t>& value) -> PyObject* {
    if (value.has_value()) return new_u64(*value);
    return Py_NewRef(Py_None);
  };
  PyRef result(PyDict_New());
  if (!result) return nullptr;
  if (!dict_put(result.get(), "code", new_text(diagnostic->code)) ||
      !dict_put(result.get(), "message", new_text(diagnostic->message)) ||
      !dict_put(result.get(), "span_start", optional_count(diagnostic->span_start)) ||
      !dict_put(result.get(), "span_end", optional_count(diagnostic->span_end)) ||
      !dict_put(result.get(), "hint",
                diagnostic->hint.has_value() ? new_text(*diagnostic->hint) : Py_NewRef(Py_None))) {
    return nullptr;
  }
  return result.release();
}

VLM_PY_FUNCTION(execute_plan, execute_plan_impl)
VLM_PY_FUNCTION(lower_wend_plan, lower_wend_plan_impl)
VLM_PY_FUNCTION(wend_diagnostic, wend_diagnostic_impl)

// Bound in this order; the table ends with the null sentinel.
PyMethodDef kExecFunctions[] = {
    VLM_PY_DEF("execute_plan", execute_plan, "execute_plan(bundle_path, plan_json, snapshot_lsn=None)"),
    VLM_PY_DEF("lower_wend_plan", lower_wend_plan, "lower_wend_plan(text, class_iri_prefix=None)"),
    VLM_PY_DEF("wend_diagnostic", wend_diagnostic, "wend_diagnostic(text)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_exec(PyObject* module) { return add_functions(module, kExecFunctions); }

}  // namespace velmora::py
