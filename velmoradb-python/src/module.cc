// Module entry: multi-phase initialisation that binds, in order, VelmoraDbError and the
// bundle, storage, column, graph and exec functions, each name appended to __all__.
#include "binding.h"
#include "registry.h"

#include "velmoradb/core/arrow_ipc.h"

namespace {

// Arrow is initialised before any function is bound, and if that fails the engine's message
// becomes an ImportError. The register calls are chained with &&, so the first one that fails
// stops the rest and leaves the later groups unbound.
bool bind_module(PyObject* module) {
  velmora::Status arrow_ready = velmora::initialize_arrow();
  if (!arrow_ready.is_ok()) {
    PyErr_SetString(PyExc_ImportError, arrow_ready.error().message.c_str());
    return false;
  }
  return velmora::py::register_error(module) && velmora::py::register_bundle(module) &&
         velmora::py::register_storage(module) && velmora::py::register_column(module) &&
         velmora::py::register_graph(module) && velmora::py::register_exec(module);
}

velmora::py::ProcessWideModule g_module("_velmoradb_native", bind_module);

PyObject* create_module(PyObject* spec, PyModuleDef*) { return g_module.create(spec); }
int exec_module(PyObject* module) { return g_module.exec(module); }

// The zero entry ends the slot list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_velmoradb_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// Default visibility keeps this entry point exported; PyModuleDef_Init hands the definition back
// so the interpreter runs the create and exec slots itself.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmoradb_native() {
  return PyModuleDef_Init(&kModuleDef);
}
