// Entry of the package's second extension module, velmoradb._velmoradb_ext: fast paths of the
// Python API (mapped adjacency files, Arrow C streams) built on the same core as the engine's
// module. It raises the engine module's own VelmoraDbError.
#include "binding.h"
#include "ext/ext.h"

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_velmoradb_ext", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmoradb_ext() {
  return velmora::py::guarded([]() -> PyObject* {
    velmora::py::PyRef native(PyImport_ImportModule("velmoradb._velmoradb_native"));
    if (!native || !velmora::py::adopt_error_class(native.get())) return nullptr;
    velmora::py::PyRef module(PyModule_Create(&kModuleDef));
    if (!module || !velmora::py::register_mapped_graph(module.get()) ||
        !velmora::py::register_store_extras(module.get()) || !velmora::py::register_chunks(module.get()) ||
        !velmora::py::register_query(module.get())) {
      return nullptr;
    }
    return module.release();
  });
}
