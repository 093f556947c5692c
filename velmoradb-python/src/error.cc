// VelmoraDbError, the binding's internal error class and to_py_err.
#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

PyObject* g_velmora_db_error = nullptr;
PyObject* g_internal_error = nullptr;

PyObject* velmora_db_error_class() {
  if (g_velmora_db_error == nullptr) {
    g_velmora_db_error =
        PyErr_NewExceptionWithDoc("velmoradb_native.VelmoraDbError", nullptr, PyExc_Exception, nullptr);
  }
  return g_velmora_db_error;
}

PyObject* internal_error_class() {
  if (g_internal_error == nullptr) {
    // Derived from BaseException so that `except Exception` does not swallow a broken invariant.
    g_internal_error = PyErr_NewExceptionWithDoc("velmoradb_native.InternalEngineError", nullptr,
                                                 PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

}  // namespace

PyObject* to_py_err(const VelmoraError& error) {
  std::string text = std::string(error.code) + ": " + error.message;
  if (error.hint.has_value()) text += "\nHint: " + *error.hint;
  PyObject* cls = velmora_db_error_class();
  if (cls == nullptr) return nullptr;
  // Messages may quote bytes from files (names in a forged chunk); never let them turn an
  // engine error into a decoding error.
  PyRef message(new_text(text));
  if (!message) return nullptr;
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

void raise_internal_error(const char* what) {
  PyObject* cls = internal_error_class();
  if (cls == nullptr) return;
  PyErr_SetString(cls, what);
}

bool adopt_error_class(PyObject* native_module) {
  PyObject* cls = PyObject_GetAttrString(native_module, "VelmoraDbError");
  if (cls == nullptr) return false;
  g_velmora_db_error = cls;  // kept for the life of the process, like the class itself
  return internal_error_class() != nullptr;
}

bool register_error(PyObject* module) {
  PyObject* cls = velmora_db_error_class();
  if (cls == nullptr || internal_error_class() == nullptr) return false;
  Py_INCREF(cls);
  return add_object(module, "VelmoraDbError", cls);
}

}  // namespace velmora::py
