// Shared pieces of every binding file: owned references, argument conversion, result
// building and function registration. Every converter returns false with a Python
// exception set when the value does not convert; its message names the function and
// the argument, as CPython's own argument errors do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora::py {

// Whether this thread may not call into Python at all: the interpreter is finalizing and this
// is not the thread that finalizes it. Such a thread holds no interpreter lock and never will:
// CPython 3.11 to 3.13 end it with pthread_exit when it asks for the lock (3.14 parks it), and
// the forced unwinding of that exit runs the destructors of the frames it passes, ours among
// them. They must then leave every Python object alone, as CPython's own frames do.
extern std::atomic<bool> g_exit_begun;
bool interpreter_finalizing_elsewhere() noexcept;
inline bool python_unreachable() noexcept {
  return g_exit_begun.load(std::memory_order_relaxed) && interpreter_finalizing_elsewhere();
}

// Owns one strong reference; never leaks it on any path, but for the thread that may not call
// into Python any more (python_unreachable), which leaves it.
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
  ~PyRef() {
    if (object_ != nullptr && !python_unreachable()) Py_DECREF(object_);
  }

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

// A value whose release may call into Python (memory a Python producer lent, a stream it
// exports): freed as usual, but left alone by a thread that may not call into Python any more
// (python_unreachable), whose exit unwinds through its owner.
template <typename T>
class LentByPython {
 public:
  LentByPython() : value_(new T()) {}
  LentByPython(const LentByPython&) = delete;
  LentByPython& operator=(const LentByPython&) = delete;
  ~LentByPython() {
    if (!python_unreachable()) delete value_;
  }
  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  T* value_;
};

// The name of a function argument, for conversion messages.
struct ArgName {
  const char* function;
  const char* argument;
};

// Converters, one per C++ type an argument converts to; each names the function and the argument
// in its error, as CPython's own argument errors do.
// `str` only (no bytes, no path-like objects).
bool to_text(PyObject* value, ArgName name, std::string* out);
// Unsigned integers through __index__: TypeError for non-integers, OverflowError when negative
// or too large.
bool to_u64(PyObject* value, ArgName name, std::uint64_t* out);
bool to_u32(PyObject* value, ArgName name, std::uint32_t* out);
// True or False only.
bool to_bool(PyObject* value, ArgName name, bool* out);
// `bytes` or a subclass; the view borrows the object's buffer, valid while `value` lives.
bool to_bytes_view(PyObject* value, ArgName name, std::string_view* out);
// Any sequence but `str` whose items are unsigned 64-bit integers (bytes included).
// Buffers of unsigned or non-negative signed integers are read directly.
bool to_u64_list(PyObject* value, ArgName name, std::vector<std::uint64_t>* out);

// A sequence of unsigned 64-bit integers as a span: a one-dimensional buffer of native uint64
// (a numpy uint64 array) is read in place, with no copy of an edge list; anything else is
// converted by to_u64_list into a vector of its own. Valid while the argument lives.
class U64Input {
 public:
  U64Input() = default;
  U64Input(const U64Input&) = delete;
  U64Input& operator=(const U64Input&) = delete;
  ~U64Input();

  bool convert(PyObject* value, ArgName name);
  std::span<const std::uint64_t> span() const { return span_; }
  // Whether an argument was converted (an optional one may not have been given).
  bool present() const { return present_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<std::uint64_t> copy_;
  std::span<const std::uint64_t> span_;
  bool present_ = false;
};

inline bool convert(PyObject* value, ArgName name, U64Input* out) { return out->convert(value, name); }
inline bool convert(PyObject* value, ArgName name, std::string* out) { return to_text(value, name, out); }
inline bool convert(PyObject* value, ArgName name, std::uint64_t* out) { return to_u64(value, name, out); }
inline bool convert(PyObject* value, ArgName name, std::uint32_t* out) { return to_u32(value, name, out); }
inline bool convert(PyObject* value, ArgName name, bool* out) { return to_bool(value, name, out); }
inline bool convert(PyObject* value, ArgName name, std::string_view* out) { return to_bytes_view(value, name, out); }
inline bool convert(PyObject* value, ArgName name, std::vector<std::uint64_t>* out) {
  return to_u64_list(value, name, out);
}
template <typename T>
bool convert(PyObject* value, ArgName name, std::optional<T>* out) {
  T converted{};
  if (!convert(value, name, &converted)) return false;
  *out = std::move(converted);
  return true;
}

// The number of parameters a text signature "name(a, b, c=None)" declares, "$self" not counted:
// what the compiler holds a function's converters to.
constexpr std::size_t declared_parameters(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  const std::string_view inside = text.substr(open + 1, close - open - 1);
  if (inside.empty()) return 0;
  std::size_t count = 1;
  for (const char c : inside) count += c == ',' ? 1 : 0;
  return inside.starts_with("$self") ? count - 1 : count;
}

// A module function's parameters, declared once by its text signature, "name(a, b, c=None)":
// it gives the Python name, the parameter names in order and which of them are optional (those
// with a default). A parameter whose default is None also takes None as "not given". A method's
// signature starts with "$self, ", which names no argument.
class Signature {
 public:
  static constexpr std::size_t kMaxParameters = 8;

  explicit Signature(const char* text);
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  const char* name() const { return name_.c_str(); }
  std::size_t size() const { return parameters_.size(); }
  ArgName arg(std::size_t index) const { return {name_.c_str(), parameters_[index].c_str()}; }

  // Matches a vectorcall's arguments (`nargs` positional ones, then one value per name of
  // `kwnames`, a tuple or nullptr) to the parameters by CPython's own rules and messages, those
  // of PyArg_ParseTupleAndKeywords. An optional parameter that was not given (or given None
  // where None is its default) is left nullptr.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            std::array<PyObject*, kMaxParameters>* values) const;

 private:
  // The position of the parameter named `name`, or size() for none.
  std::size_t find(PyObject* name) const;

  std::string name_;
  std::vector<std::string> parameters_;
  std::vector<bool> none_means_absent_;
  std::size_t required_ = 0;  // the leading parameters without a default
};

// One call of a module function: its arguments and the signature they are bound by.
class Call {
 public:
  Call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : signature_(signature), args_(args), nargs_(nargs), kwnames_(kwnames) {}
  const char* function() const { return signature_.name(); }

  // Binds the arguments and converts each, in parameter order, into `outs` (one per parameter,
  // the converter chosen by the out's type). An optional argument not given leaves its out at
  // the value it had: the default.
  template <typename... Outs>
  bool parse(Outs*... outs) const {
    static_assert(sizeof...(Outs) <= Signature::kMaxParameters);
    std::array<PyObject*, Signature::kMaxParameters> values{};
    if (!signature_.bind(args_, nargs_, kwnames_, &values)) return false;
    if (sizeof...(Outs) != signature_.size()) {
      PyErr_Format(PyExc_SystemError, "%s() binds %d arguments to %d outputs", function(),
                   static_cast<int>(signature_.size()), static_cast<int>(sizeof...(Outs)));
      return false;
    }
    return convert_all(values, std::index_sequence_for<Outs...>{}, outs...);
  }

 private:
  template <std::size_t I, typename Out>
  bool convert_one(PyObject* value, Out* out) const {
    return value == nullptr || convert(value, signature_.arg(I), out);
  }
  template <std::size_t... I, typename... Outs>
  bool convert_all(const std::array<PyObject*, Signature::kMaxParameters>& values, std::index_sequence<I...>,
                   Outs*... outs) const {
    return (convert_one<I>(values[I], outs) && ...);
  }

  const Signature& signature_;
  PyObject* const* args_;
  Py_ssize_t nargs_;
  PyObject* kwnames_;
};

// A call whose body the compiler holds to the text signature: parse() must be given one output
// per declared parameter, or the extension does not build.
template <std::size_t Declared>
class DeclaredCall : public Call {
 public:
  using Call::Call;
  template <typename... Outs>
  bool parse(Outs*... outs) const {
    static_assert(sizeof...(Outs) == Declared, "parse() takes one output per parameter of the text signature");
    return Call::parse(outs...);
  }
};

// The calling convention of every function and method of the modules (METH_FASTCALL |
// METH_KEYWORDS, part of the limited API since 3.10): arguments arrive in a C array, with no
// tuple or dict built for the call.
using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Taking the interpreter lock back once the interpreter finalizes: CPython 3.11 to 3.13 end a
// thread that asks for it then (any but the one finalizing) with pthread_exit, whose forced
// unwinding cannot pass the destructor that asked (C++ would end the process) and would run
// every cleanup above it without the lock. So a released section asks only while the
// interpreter does not finalize: take_back_gil returns false once it does, and the section
// parks the thread for good (park_thread), touching nothing of Python, as CPython 3.14 itself
// parks such threads. Each module registers an exit function (atexit, run on the finalizing
// thread before it finalizes) that notes that thread, which always gets the lock back, and a
// terminate handler that parks a thread the interpreter ends anyway (it began to finalize
// between the look and the asking).
//
// The lock taken back: true; false when the interpreter finalizes and the lock was not asked for.
bool take_back_gil(PyThreadState* state) noexcept;
// Blocks the calling thread until the process ends, out of any released section; never returns.
[[noreturn]] void park_thread() noexcept;
// A released section's engine work begins / ends on this thread. The interpreter, once
// finalized, lets the process exit only after the work of every section has ended (each
// module registers a Py_AtExit function that waits for it, up to kExitWaitSeconds): a thread
// still working while the process exits would meet the static objects of the engine's
// libraries (Arrow's memory pools) destroyed under it.
void enter_released_section() noexcept;
void leave_released_section() noexcept;
inline constexpr int kExitWaitSeconds = 10;
// Registers the exit function and the terminate handler of the calling module (once per
// module, from its exec slot).
bool register_exit_guard();

// What a Reacquire throws when the interpreter finalizes: it unwinds the released section's
// engine work (its locks and files), up to the GilRelease, which then parks the thread. Not an
// std::exception, so that nothing on the way takes it for a failure to report.
struct InterpreterExiting {};

// Runs `body` without the interpreter lock: no Python object may be touched inside it, except
// under a Reacquire. The lock is taken back however the body ends (also by an exception),
// unless the interpreter finalizes: then the thread parks where the section ends.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) { enter_released_section(); }
  ~GilRelease() {
    if (!take_back_gil(state_)) park_thread();
    leave_released_section();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Holds the interpreter lock again for one short piece of work inside a released section.
  class Reacquire {
   public:
    explicit Reacquire(GilRelease& release) : release_(release) {
      if (!take_back_gil(release_.state_)) throw InterpreterExiting{};
    }
    // A thread the interpreter ended inside this section (its exit unwinds through here)
    // holds no lock to let go of.
    ~Reacquire() {
      if (!python_unreachable()) release_.state_ = PyEval_SaveThread();
    }
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;

   private:
    GilRelease& release_;
  };

 private:
  PyThreadState* state_;
};

template <typename Body>
auto without_gil(Body&& body) {
  GilRelease released;
  return body();
}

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

// Multi-phase initialisation (Py_mod_create and Py_mod_exec) of an extension module whose
// classes and functions are shared by the whole process. The module belongs to the first
// interpreter that loads it: any other is refused with ImportError when it asks for the module,
// before anything is bound. A later initialisation in the owning interpreter (after the module
// was dropped from sys.modules) gets the same module object back, bound once.
class ProcessWideModule {
 public:
  using Bind = bool (*)(PyObject* module);
  ProcessWideModule(const char* name, Bind bind) : name_(name), bind_(bind) {}

  PyObject* create(PyObject* spec);
  int exec(PyObject* module);

 private:
  const char* name_;
  Bind bind_;
  PyObject* module_ = nullptr;  // once bound; kept for the life of the process
  std::int64_t interpreter_ = -1;
};

// A second extension module raises the same VelmoraDbError class as the engine's module:
// it adopts the class bound in `native_module` before raising anything.
bool adopt_error_class(PyObject* native_module);

// Raises the engine error as VelmoraDbError; returns nullptr for `return to_py_err(...)`.
PyObject* to_py_err(const VelmoraError& error);
// Raises the binding's internal error (a BaseException subclass, not bound in the module).
void raise_internal_error(const char* what);

// Runs a function body, turning an escaping C++ exception into MemoryError (allocation
// failure) or the binding's internal error class (anything else). The forced unwinding of a
// thread that the exiting interpreter ends (pthread_exit, from any call into Python) passes on:
// it cannot be stopped, only let through to the thread's start.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold (a sequence declaring 2**61 items).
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

// Declares the module function `name` by its text signature and opens the body that serves it:
//
//   VLM_PY_FUNCTION(open_bundle, "open_bundle(path)") {
//     std::string path;
//     if (!call.parse(&path)) return nullptr;
//     ...
//   }
//
// The body sees `call` (a Call); it runs guarded. VLM_PY_DEF(name) is its method table entry,
// whose only documentation is the text signature.
#define VLM_PY_FUNCTION(name, signature_text)                                                        \
  constexpr const char name##_doc[] = signature_text "\n--\n\n";                                   \
  using name##_call = ::velmora::py::DeclaredCall<::velmora::py::declared_parameters(signature_text)>; \
  static PyObject* name##_body(const name##_call& call);                                            \
  static PyObject* py_##name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {  \
    return ::velmora::py::guarded([&]() -> PyObject* {                                              \
      static const ::velmora::py::Signature signature(name##_doc);                                  \
      return name##_body(name##_call(signature, args, nargs, kwnames));                             \
    });                                                                                             \
  }                                                                                                 \
  static PyObject* name##_body(const name##_call& call)

// The same for a method: the body also sees `self`. Its signature starts with "$self, ".
#define VLM_PY_METHOD(name, signature_text)                                                        \
  constexpr const char name##_doc[] = signature_text "\n--\n\n";                                   \
  using name##_call = ::velmora::py::DeclaredCall<::velmora::py::declared_parameters(signature_text)>; \
  static PyObject* name##_body(PyObject* self, const name##_call& call);                            \
  static PyObject* py_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return ::velmora::py::guarded([&]() -> PyObject* {                                              \
      static const ::velmora::py::Signature signature(name##_doc);                                  \
      return name##_body(self, name##_call(signature, args, nargs, kwnames));                       \
    });                                                                                             \
  }                                                                                                 \
  static PyObject* name##_body(PyObject* self, const name##_call& call)

#define VLM_PY_DEF(name)                                                                          \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                   \
              static_cast<::velmora::py::FastFunction>(py_##name))),                                 \
   METH_FASTCALL | METH_KEYWORDS, name##_doc}
