// Entry of the package's second extension module, velmoradb._velmoradb_ext: fast paths of the
// Python API (mapped adjacency files, Arrow C streams) built on the same core as the engine's
// module. It raises the engine module's own VelmoraDbError.
#include "binding.h"
#include "ext/ext.h"

namespace {

bool bind_module(PyObject* module) {
  velmora::py::PyRef native(PyImport_ImportModule("velmoradb._velmoradb_native"));
  if (!native || !velmora::py::adopt_error_class(native.get()) || !velmora::py::register_mapped_graph(module) ||
      !velmora::py::register_store_extras(module) || !velmora::py::register_chunks(module) ||
      !velmora::py::register_files(module) || !velmora::py::register_query(module) ||
      !velmora::py::register_versions(module) || !velmora::py::register_keys(module) ||
      !velmora::py::register_store_handle(module) || !velmora::py::register_scan(module) ||
      !velmora::py::register_algorithms(module)) {
    return false;
  }
#ifdef VELMORA_IO_FAULTS
  if (!velmora::py::register_io_faults(module)) return false;
#endif
  return true;
}

velmora::py::ProcessWideModule g_module("_velmoradb_ext", bind_module);

PyObject* create_module(PyObject* spec, PyModuleDef*) { return g_module.create(spec); }
int exec_module(PyObject* module) { return g_module.exec(module); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_velmoradb_ext", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmoradb_ext() {
  return PyModuleDef_Init(&kModuleDef);
}
