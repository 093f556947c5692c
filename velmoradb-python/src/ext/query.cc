// Queries in the language: run one against a bundle and hand its result to Python as an Arrow C
// stream (a PyCapsule "arrow_array_stream", as the Arrow PyCapsule protocol defines it), explain
// one, or tell whether a text belongs to the subset the plan-JSON path answers.
#include <arrow/c/bridge.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "ext/ext.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/plan.h"
#include "velmoradb/exec/interrupt.h"
#include "velmoradb/query/engine.h"

namespace velmora::py {
namespace {

// A capsule's stream is released by its consumer; one never consumed is released here.
void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  std::free(stream);
}

// The parameters arrive as an Arrow IPC stream of one row, a column per parameter.
Result<query::Parameters> decode_parameters(std::string_view bytes) {
  query::Parameters parameters;
  if (bytes.empty()) return parameters;
  VLM_ASSIGN(IpcStream stream, read_ipc_stream(borrow_bytes(bytes)));
  if (stream.total_rows != 1 || stream.batches.size() != 1) {
    return make_error(code::kQueryParameter, "parameters must be one row of values");
  }
  const auto& batch = stream.batches.front();
  for (int i = 0; i < batch->num_columns(); ++i) {
    auto scalar = batch->column(i)->GetScalar(0);
    if (!scalar.ok()) return make_error(code::kQueryParameter, scalar.status().ToString());
    parameters[batch->schema()->field(i)->name()] = std::move(*scalar);
  }
  return parameters;
}

Result<query::QueryOptions> query_options(std::string_view parameters, std::optional<std::uint64_t> snapshot_lsn,
                                          const std::optional<std::string>& class_iri_prefix) {
  query::QueryOptions options;
  options.class_iri_prefix = class_iri_prefix.value_or(std::string(kDefaultClassIriPrefix));
  options.snapshot_lsn = snapshot_lsn;
  VLM_ASSIGN(options.parameters, decode_parameters(parameters));
  return options;
}

// How often a running query's thread takes the interpreter lock back to run the signal handlers
// Python has pending (Ctrl-C's KeyboardInterrupt, an alarm): well under the tenth of a second a
// person notices, rare enough that the lock costs nothing.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);

// The query runs on the calling thread without the interpreter lock. Its cancel token's host
// check takes the lock back now and then to run pending signal handlers: one that raises stops
// the query, and its exception (KeyboardInterrupt stays KeyboardInterrupt) is what the caller
// gets. Only the main thread runs handlers; elsewhere the check finds nothing. `timeout_ns` and
// `max_intermediate_rows` (the bound of ExecLimits, settable for tests of it) are optional.
VLM_PY_FUNCTION(run_query, "run_query(bundle_path, text, parameters=None, snapshot_lsn=None, class_iri_prefix=None, "
                           "timeout_ns=None, max_intermediate_rows=None)") {
  std::string bundle_path;
  std::string text;
  std::string_view parameters;
  std::optional<std::uint64_t> snapshot_lsn;
  std::optional<std::string> class_iri_prefix;
  std::optional<std::uint64_t> timeout_ns;
  std::optional<std::uint64_t> max_intermediate_rows;
  if (!call.parse(&bundle_path, &text, &parameters, &snapshot_lsn, &class_iri_prefix, &timeout_ns,
                  &max_intermediate_rows)) {
    return nullptr;
  }
  Result<query::QueryResult> result = [&]() -> Result<query::QueryResult> {
    GilRelease released;
    exec::CancelToken token(
        [&released] {
          GilRelease::Reacquire held(released);
          return PyErr_CheckSignals() != 0;
        },
        kSignalCheckInterval);
    VLM_ASSIGN(query::QueryOptions options, query_options(parameters, snapshot_lsn, class_iri_prefix));
    options.cancel = &token;
    if (timeout_ns.has_value()) {
      constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max();
      options.timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(*timeout_ns, kLongest)));
    }
    if (max_intermediate_rows.has_value()) options.limits.max_intermediate_rows = *max_intermediate_rows;
    return query::run_query(bundle_path, text, options);
  }();
  // A signal handler raised while the query ran: its exception goes out as it is.
  if (PyErr_Occurred() != nullptr) return nullptr;
  if (!result.is_ok()) return to_py_err(result.error());
  return new_batch_stream(std::move(result.value().schema), std::move(result.value().batches));
}

// The contract's plan execution with its result as a stream that carries the plan's schema
// even when no batch came out (a scan of a store without chunks, an empty source).
VLM_PY_FUNCTION(execute_plan_stream, "execute_plan_stream(bundle_path, plan_json, snapshot_lsn=None)") {
  std::string bundle_path;
  std::string plan_json;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &plan_json, &snapshot_lsn)) return nullptr;
  Result<PlanResult> result = without_gil([&] { return run_plan_with_schema(bundle_path, plan_json, snapshot_lsn); });
  if (!result.is_ok()) return to_py_err(result.error());
  return new_batch_stream(std::move(result.value().schema), std::move(result.value().batches));
}

VLM_PY_FUNCTION(explain_query, "explain_query(bundle_path, text, parameters=None, class_iri_prefix=None)") {
  std::string bundle_path;
  std::string text;
  std::string_view parameters;
  std::optional<std::string> class_iri_prefix;
  if (!call.parse(&bundle_path, &text, &parameters, &class_iri_prefix)) return nullptr;
  Result<std::string> plan = without_gil([&]() -> Result<std::string> {
    VLM_ASSIGN(query::QueryOptions options, query_options(parameters, std::nullopt, class_iri_prefix));
    return query::explain_query(bundle_path, text, options);
  });
  if (!plan.is_ok()) return to_py_err(plan.error());
  return new_text(plan.value());
}

VLM_PY_FUNCTION(query_in_scan_subset, "query_in_scan_subset(text)") {
  std::string text;
  if (!call.parse(&text)) return nullptr;
  const bool subset = without_gil([&] { return query::in_scan_subset(text); });
  return PyBool_FromLong(subset ? 1 : 0);
}

PyMethodDef kQueryFunctions[] = {
    VLM_PY_DEF(run_query),
    VLM_PY_DEF(execute_plan_stream),
    VLM_PY_DEF(explain_query),
    VLM_PY_DEF(query_in_scan_subset),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* new_batch_stream(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> batches) {
  auto reader = arrow::RecordBatchReader::Make(std::move(batches), std::move(schema));
  if (!reader.ok()) return to_py_err(make_error(code::kArrow, "Arrow stream export failed: " + reader.status().ToString()));
  auto* stream = static_cast<ArrowArrayStream*>(std::calloc(1, sizeof(ArrowArrayStream)));
  if (stream == nullptr) return PyErr_NoMemory();
  const arrow::Status exported = arrow::ExportRecordBatchReader(*reader, stream);
  if (!exported.ok()) {
    std::free(stream);
    return to_py_err(make_error(code::kArrow, "Arrow stream export failed: " + exported.ToString()));
  }
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule);
  if (capsule == nullptr) {
    stream->release(stream);
    std::free(stream);
  }
  return capsule;
}

bool register_query(PyObject* module) { return add_functions(module, kQueryFunctions); }

}  // namespace velmora::py
