// graph functions of the module.
#include "binding.h"
#include "registry.h"

namespace velmora::py {

bool register_graph(PyObject* module) {
  (void)module;
  return true;
}

}  // namespace velmora::py
