// exec functions of the module: plan decoding and execution, query lowering and diagnostics.
#include "binding.h"
#include "registry.h"

#include <string_view>

#include "velmoradb/core/exec.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/plan.h"

namespace velmora::py {
namespace {

// The batches as one IPC stream, written straight into a new bytes object; the stream is
// measured and written without the interpreter lock.
PyObject* new_ipc_stream_bytes(const std::vector<BatchPtr>& batches) {
  // Two passes: the stream's exact size is measured first, so the bytes object is allocated once
  // and written in place with no intermediate copy.
  Result<std::uint64_t> size = without_gil([&] { return measure_ipc_stream(batches); });
  if (!size.is_ok()) return to_py_err(size.error());
  // A null data pointer makes PyBytes_FromStringAndSize allocate an uninitialised buffer of that
  // size, which write_ipc_stream_into then fills.
  PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  if (!bytes) return nullptr;
  char* data = PyBytes_AsString(bytes.get());
  if (data == nullptr) return nullptr;
  // The bytes object is ours alone until returned.
  Status written = without_gil(
      [&] { return write_ipc_stream_into(batches, reinterpret_cast<std::uint8_t*>(data), size.value()); });
  // If the write fails, the PyRef drops the partly written bytes object.
  if (!written.is_ok()) return to_py_err(written.error());
  return bytes.release();
}

// Returns a list that is empty when the plan yields no batches, and otherwise holds one bytes
// object with every batch in one IPC stream; three batches, for example, give a list of length
// one.
VLM_PY_FUNCTION(execute_plan, "execute_plan(bundle_path, plan_json, snapshot_lsn=None)") {
  std::string bundle_path;
  std::string plan_json;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &plan_json, &snapshot_lsn)) return nullptr;
  // A snapshot_lsn of None is passed to run_plan as an empty optional.
  Result<std::vector<BatchPtr>> batches = without_gil([&] { return run_plan(bundle_path, plan_json, snapshot_lsn); });
  if (!batches.is_ok()) return to_py_err(batches.error());
  PyRef result(PyList_New(0));
  if (!result) return nullptr;
  if (!batches.value().empty() && !list_put(result.get(), new_ipc_stream_bytes(batches.value()))) return nullptr;
  return result.release();
}

VLM_PY_FUNCTION(lower_wend_plan, "lower_wend_plan(text, class_iri_prefix=None)") {
  std::string text;
  std::optional<std::string> prefix;
  if (!call.parse(&text, &prefix)) return nullptr;
  // The query text is lowered to plan JSON, returned as a str; a prefix of None reaches the
  // lowering as an empty optional.
  Result<std::string> plan = without_gil([&] { return lower_wend_plan_json(text, prefix); });
  if (!plan.is_ok()) return to_py_err(plan.error());
  return new_text(plan.value());
}

VLM_PY_FUNCTION(wend_diagnostic, "wend_diagnostic(text)") {
  std::string text;
  if (!call.parse(&text)) return nullptr;
  const std::optional<Diagnostic> diagnostic = without_gil([&] { return parse_diagnostic(text); });
  // None means parse_diagnostic found nothing to report for the text.
  if (!diagnostic.has_value()) Py_RETURN_NONE;

  // A span bound that is absent becomes None; each branch returns a new reference.
  const auto optional_count = [](const std::optional<std::uint64_t>& value) -> PyObject* {
    if (value.has_value()) return new_u64(*value);
    return Py_NewRef(Py_None);
  };
  PyRef result(PyDict_New());
  if (!result) return nullptr;
  // The result always has five keys, with None for a missing span bound or hint.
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

// Bound in this order; the table ends with the null sentinel.
PyMethodDef kExecFunctions[] = {
    VLM_PY_DEF(execute_plan),
    VLM_PY_DEF(lower_wend_plan),
    VLM_PY_DEF(wend_diagnostic),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_exec(PyObject* module) { return add_functions(module, kExecFunctions); }

}  // namespace velmora::py
