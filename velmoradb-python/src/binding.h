// Shared pieces of every binding file: owned references, argument conversion, result
// building and function registration. Every converter returns false with a Python
// exception set when the value does not convert; its message names the function and
// the argument, as CPython's own argument errors do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora::py {

// Owns one strong reference; never leaks it on any path.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : object_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  static PyRef borrowed(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(PyObject* owned = nullptr) {
    PyObject* old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// The name of a function argument, for conversion messages.
struct ArgName {
  const char* function;
  const char* argument;
};

// `str` only (no bytes, no path-like objects).
bool to_text(PyObject* value, ArgName name, std::string* out);
// None gives no value; otherwise as to_text.
bool to_optional_text(PyObject* value, ArgName name, std::optional<std::string>* out);
// Unsigned integers through __index__: TypeError for non-integers, OverflowError when negative
// or too large.
bool to_u64(PyObject* value, ArgName name, std::uint64_t* out);
bool to_u32(PyObject* value, ArgName name, std::uint32_t* out);
bool to_optional_u64(PyObject* value, ArgName name, std::optional<std::uint64_t>* out);
// True or False only.
bool to_bool(PyObject* value, ArgName name, bool* out);
// None gives false; otherwise as to_bool.
bool to_optional_bool(PyObject* value, ArgName name, bool* out);
// `bytes` or a subclass; the view borrows the object's buffer, valid while `value` lives.
bool to_bytes_view(PyObject* value, ArgName name, std::string_view* out);
// Any sequence but `str` whose items are unsigned 64-bit integers (bytes included).
// Buffers of unsigned or non-negative signed integers are read directly.
bool to_u64_list(PyObject* value, ArgName name, std::vector<std::uint64_t>* out);
bool to_optional_u64_list(PyObject* value, ArgName name,
                          std::optional<std::vector<std::uint64_t>>* out);

// Fresh Python values; nullptr with an exception set on failure.
PyObject* new_text(std::string_view text);
PyObject* new_u64(std::uint64_t value);
PyObject* new_bytes(std::string_view bytes);
PyObject* new_u64_list(std::span<const std::uint64_t> values);
PyObject* new_text_list(const std::vector<std::string>& values);

// Steals `value` (which may be nullptr after a failed constructor); false on failure.
bool dict_put(PyObject* dict, const char* key, PyObject* value);
bool list_put(PyObject* list, PyObject* value);

// Adds a built-in function to the module and appends its name to __all__.
// `def` must stay alive for the life of the process (a static table).
bool add_function(PyObject* module, PyMethodDef* def);
// Binds `object` under `name` (stealing the reference) and appends the name to __all__.
bool add_object(PyObject* module, const char* name, PyObject* object);
// Adds every entry of a null-terminated static method table, in order.
bool add_functions(PyObject* module, PyMethodDef* defs);

// A second extension module raises the same VelmoraDbError class as the engine's module:
// it adopts the class bound in `native_module` before raising anything.
bool adopt_error_class(PyObject* native_module);

// Raises the engine error as VelmoraDbError; returns nullptr for `return to_py_err(...)`.
PyObject* to_py_err(const VelmoraError& error);
// Raises the binding's internal error (a BaseException subclass, not bound in the module).
void raise_internal_error(const char* what);

// Runs a function body, turning an escaping C++ exception into MemoryError (allocation
// failure) or the binding's internal error class (anything else).
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_internal_error(failure.what());
    return nullptr;
  } catch (...) {
    raise_internal_error("unknown internal failure");
    return nullptr;
  }
}

}  // namespace velmora::py

// Defines the CPython entry point `name` whose body is `impl(args, kwargs)` run guarded.
#define VLM_PY_FUNCTION(name, impl)                                              \
  static PyObject* name(PyObject*, PyObject* args, PyObject* kwargs) {          \
    return ::velmora::py::guarded([&]() -> PyObject* { return impl(args, kwargs); }); \
  }

// Method table entry whose only documentation is the text signature.
#define VLM_PY_DEF(python_name, function, signature)                                 \
  {python_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)), \
   METH_VARARGS | METH_KEYWORDS, signature "\n--\n\n"}
