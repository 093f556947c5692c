// bundle functions of the module.
#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

PyObject* native_engine_version(PyObject*, PyObject*) { return new_text("1.0.3"); }

PyMethodDef kVersionDef = {"native_engine_version", native_engine_version, METH_NOARGS,
                           "native_engine_version()\n--\n\n"};

}  // namespace

bool register_bundle(PyObject* module) { return add_function(module, &kVersionDef); }

}  // namespace velmora::py
