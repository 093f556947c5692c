// The register function of every binding file, called by the module entry in this order.
#pragma once

#include "binding.h"

namespace velmora::py {

bool register_error(PyObject* module);
bool register_bundle(PyObject* module);
bool register_storage(PyObject* module);
bool register_column(PyObject* module);
bool register_graph(PyObject* module);
bool register_exec(PyObject* module);

}  // namespace velmora::py
