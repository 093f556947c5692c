// The register function of every file of the package's second extension module.
#pragma once

#include "binding.h"

namespace velmora::py {

// Mapped adjacency files: the CsrMapping type and the functions that open or build one.
bool register_mapped_graph(PyObject* module);
// Store operations the engine's module does not offer from Python.
bool register_store_extras(PyObject* module);

}  // namespace velmora::py
