// Module entry: single-phase initialisation that binds, in order, VelmoraDbError and the
// bundle, storage, column, graph and exec functions, each name appended to __all__.
#include "binding.h"
#include "registry.h"

#include "velmoradb/core/arrow_ipc.h"

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_velmoradb_native",
    "",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module belongs to the interpreter that first imported it; another interpreter is
// refused because the classes and functions here are shared process-wide.
PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

PyObject* create_module() {
  velmora::py::PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  if (!velmora::py::register_error(module.get())) return nullptr;
  if (!velmora::py::register_bundle(module.get())) return nullptr;
  if (!velmora::py::register_storage(module.get())) return nullptr;
  if (!velmora::py::register_column(module.get())) return nullptr;
  if (!velmora::py::register_graph(module.get())) return nullptr;
  if (!velmora::py::register_exec(module.get())) return nullptr;
  return module.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmoradb_native() {
  return velmora::py::guarded([]() -> PyObject* {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module != nullptr) {
      if (interpreter_id != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "_velmoradb_native does not support being loaded in a sub-interpreter");
        return nullptr;
      }
      Py_INCREF(g_module);
      return g_module;
    }
    velmora::Status arrow_ready = velmora::initialize_arrow();
    if (!arrow_ready.is_ok()) {
      PyErr_SetString(PyExc_ImportError, arrow_ready.error().message.c_str());
      return nullptr;
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    g_module = module;
    Py_INCREF(g_module);  // kept for repeated initialisation in this interpreter
    g_interpreter_id = interpreter_id;
    return module;
  });
}
