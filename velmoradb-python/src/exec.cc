// exec functions of the module: query lowering and diagnostics.
#include "binding.h"
#include "registry.h"

#include "parser.h"

namespace velmora::py {
namespace {

// PyArg_ParseTupleAndKeywords takes `char**` before Python 3.13.
template <std::size_t N>
char** keywords(const char* (&names)[N]) {
  return const_cast<char**>(names);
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

VLM_PY_FUNCTION(lower_wend_plan, lower_wend_plan_impl)
VLM_PY_FUNCTION(wend_diagnostic, wend_diagnostic_impl)

// Bound in this order; the table ends with the null sentinel.
PyMethodDef kExecFunctions[] = {
    VLM_PY_DEF("lower_wend_plan", lower_wend_plan, "lower_wend_plan(text, class_iri_prefix=None)"),
    VLM_PY_DEF("wend_diagnostic", wend_diagnostic, "wend_diagnostic(text)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_exec(PyObject* module) { return add_functions(module, kExecFunctions); }

}  // namespace velmora::py
