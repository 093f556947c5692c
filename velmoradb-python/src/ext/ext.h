// The register function of every file of the package's second extension module.
#pragma once

#include "binding.h"

namespace velmora::py {

// Mapped adjacency files: the CsrMapping type and the functions that open or build one.
bool register_mapped_graph(PyObject* module);
// Store operations the engine's module does not offer from Python.
bool register_store_extras(PyObject* module);

// Lets other threads run while the engine works; the lock is taken back on every way out of
// the scope, exceptions included, before any Python object is touched again.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns what it returns.
template <typename Work>
auto without_gil(Work&& work) {
  ReleaseGil released;
  return work();
}

}  // namespace velmora::py
