// Graph algorithms from Python: over a bundle's edge stores at a snapshot (the same path a Wend
// CALL takes), and the catalogue of algorithms with their parameters.
#include <chrono>
#include <cstring>

#include "ext/ext.h"
#include "velmoradb/algo/registry.h"
#include "velmoradb/core/json.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/query/algorithm_call.h"

namespace velmora::py {

F64Input::~F64Input() {
  // The view is released only if one was acquired, and not when python_unreachable() reports true.
  if (has_view_ && !python_unreachable()) PyBuffer_Release(&view_);
}

bool F64Input::convert(PyObject* value, ArgName name) {
  // On failure PyObject_GetBuffer has set the exception, and has_view_ stays false, so the
  // destructor releases nothing.
  if (PyObject_GetBuffer(value, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) return false;
  has_view_ = true;
  // A null format means unsigned bytes under the buffer protocol; the empty string used here then
  // fails the "d" check below.
  const char* format = view_.format == nullptr ? "" : view_.format;
  // A single native or little-endian prefix is skipped, so "<d" is accepted as "d"; ">d" keeps its
  // prefix and is rejected.
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  if (view_.ndim != 1 || view_.itemsize != 8 || std::strcmp(format, "d") != 0) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a one-dimensional array of float64", name.function,
                 name.argument);
    return false;
  }
  // For example, a view of 80 bytes gives 10 doubles; the span points into the buffer and stays
  // valid while this object holds the view.
  span_ = {static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.len / 8)};
  return true;
}

PyObject* algorithm_stream(std::optional<std::uint32_t> threads,
                           const std::function<Result<BatchPtr>(algo::RunControl&)>& body) {
  // This is the shortest gap between two signal checks, so most polls return at once without
  // taking the interpreter lock.
  constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);
  Result<BatchPtr> batch = [&]() -> Result<BatchPtr> {
    // The lock is released for the whole body and taken back when this lambda returns.
    GilRelease released;
    auto next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
    // A threads value of None becomes 0; the callback takes the lock back only when the interval
    // has passed, runs the signal handlers, and returns a kQueryStopped error if one raised.
    algo::RunControl control(threads.value_or(0), [&]() -> Status {
      const auto now = std::chrono::steady_clock::now();
      if (now < next_check) return Status::ok();
      next_check = now + kSignalCheckInterval;
      GilRelease::Reacquire held(released);
      if (PyErr_CheckSignals() != 0) return make_error(code::kQueryStopped, "the algorithm was interrupted");
      return Status::ok();
    });
    return body(control);
  }();
  // Checked before the batch: when a signal handler raised, for example KeyboardInterrupt, that
  // exception is returned and the kQueryStopped error is dropped.
  if (PyErr_Occurred() != nullptr) return nullptr;
  if (!batch.is_ok()) return to_py_err(batch.error());
  // The schema is taken before the batch is moved into the stream.
  std::shared_ptr<arrow::Schema> schema = batch.value()->schema();
  return new_batch_stream(std::move(schema), {std::move(batch).value()});
}

namespace {

VLM_PY_FUNCTION(run_algorithm, "run_algorithm(bundle_path, name, params_json, snapshot_lsn=None, class_iri_prefix=None, "
                               "threads=None)") {
  std::string bundle_path;
  std::string name;
  std::string params_json;
  std::optional<std::uint64_t> snapshot_lsn;
  std::optional<std::string> class_iri_prefix;
  std::optional<std::uint32_t> threads;
  if (!call.parse(&bundle_path, &name, &params_json, &snapshot_lsn, &class_iri_prefix, &threads)) return nullptr;
  return algorithm_stream(threads, [&](algo::RunControl& control) -> Result<BatchPtr> {
    // params_json is parsed inside the body, without the interpreter lock, and a parse error
    // becomes the body's result.
    VLM_ASSIGN(algo::AlgoParams params, algo::parse_algo_params(params_json));
    return query::run_bundle_algorithm(bundle_path, name, params, snapshot_lsn,
                                       class_iri_prefix.value_or(std::string(kDefaultClassIriPrefix)), control);
  });
}

// [{"name", "description", "weighted", "params": [{"name", "type", "default", "description"}],
//   "columns": ["node", ...]}] as JSON text.
VLM_PY_FUNCTION(algorithm_catalog, "algorithm_catalog()") {
  // The function accepts no arguments.
  if (!call.parse()) return nullptr;
  JsonWriter writer(JsonWriter::Style::kCompact);
  writer.begin_array();
  for (const algo::AlgorithmInfo& info : algo::algorithm_catalog()) {
    writer.begin_object().key("name").string(info.name).key("description").string(info.description);
    writer.key("weighted").boolean(info.weighted).key("params").begin_array();
    for (const algo::AlgoParamInfo& param : info.params) {
      writer.begin_object().key("name").string(param.name).key("type").string(param.type);
      writer.key("default").string(param.default_text).key("description").string(param.description).end_object();
    }
    // Every algorithm's columns start with "node", followed by the first element of each pair in
    // info.columns; for example, one pair named "rank" gives ["node", "rank"].
    writer.end_array().key("columns").begin_array().string("node");
    for (const auto& column : info.columns) writer.string(column.first);
    writer.end_array().end_object();
  }
  writer.end_array();
  // finish() can fail, and that failure is raised as VelmoraDbError instead of returning text.
  Result<std::string> text = writer.finish();
  if (!text.is_ok()) return to_py_err(text.error());
  return new_text(text.value());
}

PyMethodDef kAlgorithmFunctions[] = {
    VLM_PY_DEF(run_algorithm),
    VLM_PY_DEF(algorithm_catalog),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_algorithms(PyObject* module) { return add_functions(module, kAlgorithmFunctions); }

}  // namespace velmora::py
