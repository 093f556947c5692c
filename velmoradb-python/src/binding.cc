#include "binding.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace velmora::py {
namespace {

// The exit guard of this module (see take_back_gil): on which thread the interpreter's exit
// functions ran (g_exit_begun, below: whether they have), and how to ask the interpreter
// whether it finalizes.
std::atomic<std::thread::id> g_exiting_thread{};

// Py_IsFinalizing, public from 3.13 and named _Py_IsFinalizing before, looked up in the running
// interpreter: the module is built once for every release from 3.11 on.
using IsFinalizing = int (*)();
std::atomic<IsFinalizing> g_is_finalizing{nullptr};

IsFinalizing find_is_finalizing() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = ::dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<IsFinalizing>(found);
  }
  return nullptr;
}

// The exit function, run on the thread that goes on to finalize the interpreter, before it
// does: it only notes that thread. Other threads keep the lock's usual ways until the
// interpreter finalizes; the exit functions after this one may still wait for them.
PyObject* note_exit(PyObject*, PyObject*) {
  g_is_finalizing.store(find_is_finalizing());
  g_exiting_thread.store(std::this_thread::get_id());
  g_exit_begun.store(true);
  Py_RETURN_NONE;
}

PyMethodDef kExitNote = {"_velmoradb_note_exit", note_exit, METH_NOARGS, nullptr};

// Threads in a released section of this module, and whether this thread is one of them.
std::atomic<std::int64_t> g_sections_working{0};
thread_local bool t_in_section = false;

// Called by the interpreter at the very end of its finalization, before the process exits.
void wait_for_released_sections() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitWaitSeconds);
  while (g_sections_working.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A forked child has only the thread that forked, which held the interpreter lock to fork.
void forget_sections_in_child() { g_sections_working.store(0); }

// The terminate handler in place before the module's: every other termination goes to it.
std::terminate_handler g_previous_terminate = nullptr;

// A thread the finalizing interpreter ends (pthread_exit, from the lock it asked for) inside a
// frame that cannot unwind, a noexcept one, makes C++ terminate: ours, when the interpreter
// began to finalize between a thread's look and its asking, or another library's (pyarrow's
// readers and writers let go of the lock in their deallocators and take it back there). Such
// a thread is parked instead, as CPython 3.14 parks it: it holds no lock, and the interpreter
// goes on to exit. Every other termination is the previous handler's.
[[noreturn]] void park_ended_thread_or_terminate() {
  if (python_unreachable()) park_thread();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

std::string type_name(PyObject* value) {
  PyRef name(PyType_GetName(Py_TYPE(value)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

bool type_error(PyObject* value, ArgName name, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", name.function, name.argument,
               expected, type_name(value).c_str());
  return false;
}

// A str that UTF-8 cannot hold (a lone surrogate): the host's UnicodeEncodeError, pointing at the
// same characters, with a reason that names the argument.
bool unencodable_text(PyObject* value, ArgName name) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyObject* type = nullptr;
  PyObject* host_error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &host_error, &traceback);
  PyErr_NormalizeException(&type, &host_error, &traceback);
  PyRef owned_type(type), owned_error(host_error), owned_traceback(traceback);
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  if (PyUnicodeEncodeError_GetStart(host_error, &start) != 0 || PyUnicodeEncodeError_GetEnd(host_error, &end) != 0) {
    return false;
  }
  const std::string reason =
      std::string("surrogates not allowed in ") + name.function + "() argument '" + name.argument + "'";
  PyRef error(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", value, start, end, reason.c_str()));
  if (error) PyErr_SetObject(PyExc_UnicodeEncodeError, error.get());
  return false;
}

bool overflow_error(ArgName name, const char* range) {
  PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an integer from 0 to %s", name.function,
               name.argument, range);
  return false;
}

// Raises the argument's own error from `raise` in place of the exception being raised by the
// value's own code (its __len__ or __getitem__), which becomes the cause. An exception that is
// not an error of the value (KeyboardInterrupt, MemoryError) goes on unchanged.
template <typename Raise>
bool raise_in_place(Raise&& raise) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  raise();
  PyObject* error = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  PyException_SetCause(error, cause);  // steals the cause
  PyErr_Restore(type, error, traceback);
  return false;
}

constexpr const char* kU64Max = "18446744073709551615";
constexpr const char* kU32Max = "4294967295";

// Converts an exact int (already through __index__) to u64, mapping every range failure
// to one OverflowError naming the argument.
bool index_to_u64(PyObject* index, ArgName name, std::uint64_t* out) {
  PyRef zero(PyLong_FromLong(0));
  if (!zero) return false;
  const int negative = PyObject_RichCompareBool(index, zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative == 1) return overflow_error(name, kU64Max);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return overflow_error(name, kU64Max);
  }
  *out = value;
  return true;
}

bool item_to_u64(PyObject* item, ArgName name, std::uint64_t* out) {
  if (PyLong_Check(item)) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(item);
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      *out = value;
      return true;
    }
    PyErr_Clear();
    return overflow_error(name, kU64Max);
  }
  PyRef index(PyNumber_Index(item));
  if (!index) {
    PyErr_Clear();
    return type_error(item, name, "a sequence of integers");
  }
  return index_to_u64(index.get(), name, out);
}

// Whether a buffer's items are native unsigned 64-bit integers.
bool has_u64_items(const Py_buffer& view) {
  if (view.ndim != 1 || view.itemsize != 8 || view.format == nullptr) return false;
  const char* format = view.format;
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  return std::strcmp(format, "Q") == 0 || std::strcmp(format, "L") == 0 || std::strcmp(format, "N") == 0;
}

// Reads a contiguous buffer of machine integers directly; returns -1 when the buffer is not
// of a usable item type (the caller then falls back to the sequence path), 0 on a raised
// error, 1 on success.
int buffer_to_u64_list(PyObject* value, ArgName name, std::vector<std::uint64_t>* out) {
  if (!PyObject_CheckBuffer(value)) return -1;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return -1;
  }
  struct Release {
    Py_buffer* view;
    ~Release() {
      if (!python_unreachable()) PyBuffer_Release(view);
    }
  } release{&view};
  if (view.ndim != 1 || view.format == nullptr) return -1;
  const char* format = view.format;
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  if (std::strlen(format) != 1) return -1;
  const char kind = format[0];
  const std::size_t count = static_cast<std::size_t>(view.len / view.itemsize);
  out->resize(count);
  if (has_u64_items(view)) {
    std::memcpy(out->data(), view.buf, count * sizeof(std::uint64_t));
    return 1;
  }
  auto copy_unsigned = [&](auto tag) {
    using T = decltype(tag);
    const T* data = static_cast<const T*>(view.buf);
    for (std::size_t i = 0; i < count; ++i) (*out)[i] = static_cast<std::uint64_t>(data[i]);
    return 1;
  };
  auto copy_signed = [&](auto tag) {
    using T = decltype(tag);
    const T* data = static_cast<const T*>(view.buf);
    for (std::size_t i = 0; i < count; ++i) {
      if (data[i] < 0) {
        overflow_error(name, kU64Max);
        return 0;
      }
      (*out)[i] = static_cast<std::uint64_t>(data[i]);
    }
    return 1;
  };
  switch (kind) {
    case 'B': if (view.itemsize == 1) return copy_unsigned(std::uint8_t{}); break;
    case 'H': if (view.itemsize == 2) return copy_unsigned(std::uint16_t{}); break;
    case 'I': if (view.itemsize == 4) return copy_unsigned(std::uint32_t{}); break;
    case 'L':
    case 'Q':
    case 'N':
      if (view.itemsize == 4) return copy_unsigned(std::uint32_t{});
      break;
    case 'b': if (view.itemsize == 1) return copy_signed(std::int8_t{}); break;
    case 'h': if (view.itemsize == 2) return copy_signed(std::int16_t{}); break;
    case 'i': if (view.itemsize == 4) return copy_signed(std::int32_t{}); break;
    case 'l':
    case 'q':
    case 'n':
      if (view.itemsize == 8) return copy_signed(std::int64_t{});
      if (view.itemsize == 4) return copy_signed(std::int32_t{});
      break;
    default: break;
  }
  out->clear();
  return -1;
}

PyObject* all_list(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr) return all;
  PyErr_Clear();
  PyRef fresh(PyList_New(0));
  if (!fresh || PyObject_SetAttrString(module, "__all__", fresh.get()) != 0) return nullptr;
  return fresh.release();
}

bool append_to_all(PyObject* module, const char* name) {
  PyRef all(all_list(module));
  if (!all) return false;
  PyRef text(PyUnicode_FromString(name));
  return text && PyList_Append(all.get(), text.get()) == 0;
}

}  // namespace

Signature::Signature(const char* text) {
  // "name(a, b, c=None)\n--\n\n": the name up to "(", then parameters separated by ", ".
  const std::string_view whole(text);
  const std::size_t open = whole.find('(');
  const std::size_t close = whole.find(')');
  name_ = std::string(whole.substr(0, open));
  std::string_view rest = whole.substr(open + 1, close - open - 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    const std::string_view parameter = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    if (parameter == "$self") continue;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos && required_ != parameters_.size()) {
      throw std::logic_error("a required parameter follows an optional one in " + name_);
    }
    if (equals == std::string_view::npos) ++required_;
    parameters_.emplace_back(parameter.substr(0, equals));
    none_means_absent_.push_back(equals != std::string_view::npos && parameter.substr(equals + 1) == "None");
  }
  if (parameters_.size() > kMaxParameters) throw std::logic_error("too many parameters in " + name_);
}

std::size_t Signature::find(PyObject* name) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, parameters_[i].c_str()) == 0) return i;
  }
  return parameters_.size();
}

// The checks and messages follow PyArg_ParseTupleAndKeywords, which the functions used before
// they took the vectorcall convention: callers see the same TypeError for the same mistake.
bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::array<PyObject*, kMaxParameters>* values) const {
  std::array<PyObject*, kMaxParameters>& v = *values;
  v.fill(nullptr);
  const Py_ssize_t size = static_cast<Py_ssize_t>(parameters_.size());
  const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  if (nkwargs < 0) return false;
  if (nargs + nkwargs > size) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", name_.c_str(),
                 static_cast<int>(size), nargs == 0 ? "keyword " : "", size == 1 ? "" : "s", nargs + nkwargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) v[static_cast<std::size_t>(i)] = args[i];
  // Keywords naming a parameter that was given by position are reported after the missing ones,
  // as CPython does; unknown names last.
  for (Py_ssize_t k = 0; k < nkwargs; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    if (keyword == nullptr) return false;
    const std::size_t index = find(keyword);
    if (index < parameters_.size() && static_cast<Py_ssize_t>(index) >= nargs) {
      v[index] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < required_; ++i) {
    if (v[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", name_.c_str(),
                   parameters_[i].c_str(), static_cast<int>(i + 1));
      return false;
    }
  }
  for (Py_ssize_t k = 0; k < nkwargs; ++k) {
    const std::size_t index = find(PyTuple_GetItem(kwnames, k));
    if (index < parameters_.size() && static_cast<Py_ssize_t>(index) < nargs) {
      PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%d)", name_.c_str(),
                   parameters_[index].c_str(), static_cast<int>(index + 1));
      return false;
    }
  }
  for (Py_ssize_t k = 0; k < nkwargs; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    if (find(keyword) == parameters_.size()) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", keyword, name_.c_str());
      return false;
    }
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (none_means_absent_[i] && v[i] == Py_None) v[i] = nullptr;
  }
  return true;
}

U64Input::~U64Input() {
  if (has_view_ && !python_unreachable()) PyBuffer_Release(&view_);
}

bool U64Input::convert(PyObject* value, ArgName name) {
  present_ = true;
  if (!PyUnicode_Check(value) && PyObject_CheckBuffer(value)) {
    if (PyObject_GetBuffer(value, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      if (has_u64_items(view_)) {
        has_view_ = true;
        span_ = std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(view_.buf),
                                               static_cast<std::size_t>(view_.len / 8));
        return true;
      }
      PyBuffer_Release(&view_);
    } else {
      PyErr_Clear();
    }
  }
  if (!to_u64_list(value, name, &copy_)) return false;
  span_ = copy_;
  return true;
}

bool to_text(PyObject* value, ArgName name, std::string* out) {
  if (!PyUnicode_Check(value)) return type_error(value, name, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return unencodable_text(value, name);
  out->assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_u64(PyObject* value, ArgName name, std::uint64_t* out) {
  PyRef index(PyNumber_Index(value));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return type_error(value, name, "int");
  }
  return index_to_u64(index.get(), name, out);
}

bool to_u32(PyObject* value, ArgName name, std::uint32_t* out) {
  std::uint64_t wide = 0;
  PyRef index(PyNumber_Index(value));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return type_error(value, name, "int");
  }
  PyRef zero(PyLong_FromLong(0));
  if (!zero) return false;
  const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative == 1) return overflow_error(name, kU32Max);
  wide = PyLong_AsUnsignedLongLong(index.get());
  if (wide == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return overflow_error(name, kU32Max);
  }
  if (wide > std::numeric_limits<std::uint32_t>::max()) return overflow_error(name, kU32Max);
  *out = static_cast<std::uint32_t>(wide);
  return true;
}

bool to_bool(PyObject* value, ArgName name, bool* out) {
  if (!PyBool_Check(value)) return type_error(value, name, "bool");
  *out = value == Py_True;
  return true;
}

bool to_bytes_view(PyObject* value, ArgName name, std::string_view* out) {
  if (!PyBytes_Check(value)) return type_error(value, name, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return false;
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_u64_list(PyObject* value, ArgName name, std::vector<std::uint64_t>* out) {
  out->clear();
  const auto not_a_sequence = [&] { return type_error(value, name, "a sequence of integers"); };
  // A str is a sequence too, but of characters; bytes and bytearray are sequences of ints. A
  // buffer that is no sequence (a PickleBuffer) is no list of anything.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return not_a_sequence();
  const int from_buffer = buffer_to_u64_list(value, name, out);
  if (from_buffer >= 0) return from_buffer == 1;
  // A sequence without a length (a 0-d numpy array) or whose items cannot be had is not one.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return raise_in_place(not_a_sequence);
  out->reserve(static_cast<std::size_t>(size));
  const bool is_list = PyList_Check(value);
  const bool is_tuple = PyTuple_Check(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::uint64_t number = 0;
    if (is_list || is_tuple) {
      // Borrowed item; the list cannot change during conversion of exact ints, and a
      // non-int item is converted through an owned reference below.
      PyObject* item = is_list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i);
      if (item == nullptr) return false;
      PyRef owned = PyRef::borrowed(item);
      if (!item_to_u64(owned.get(), name, &number)) return false;
      // A list mutated by an item's __index__ may have shrunk.
      if (is_list && PyList_Size(value) != size) {
        PyErr_Format(PyExc_RuntimeError, "%s() argument '%s' changed size during conversion",
                     name.function, name.argument);
        return false;
      }
    } else {
      PyRef item(PySequence_GetItem(value, i));
      if (!item) return raise_in_place(not_a_sequence);
      if (!item_to_u64(item.get(), name, &number)) return false;
    }
    out->push_back(number);
  }
  return true;
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* new_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* new_u64_list(std::span<const std::uint64_t> values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

PyObject* new_text_list(const std::vector<std::string>& values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = new_text(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

bool dict_put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool list_put(PyObject* list, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  return PyList_Append(list, owned.get()) == 0;
}

bool add_object(PyObject* module, const char* name, PyObject* object) {
  PyRef owned(object);
  if (!owned) return false;
  if (PyModule_AddObjectRef(module, name, owned.get()) != 0) return false;
  return append_to_all(module, name);
}

bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyObject* function = PyCFunction_NewEx(def, nullptr, module_name.get());
  return add_object(module, def->ml_name, function);
}

bool add_functions(PyObject* module, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    if (!add_function(module, def)) return false;
  }
  return true;
}

std::atomic<bool> g_exit_begun{false};

bool interpreter_finalizing_elsewhere() noexcept {
  if (g_exiting_thread.load() == std::this_thread::get_id()) return false;
  // An interpreter that does not say (an embedding that hides its symbols) is taken at its
  // word as not finalizing: destructors then act as they always did.
  const IsFinalizing is_finalizing = g_is_finalizing.load();
  return is_finalizing != nullptr && is_finalizing() != 0;
}

bool take_back_gil(PyThreadState* state) noexcept {
  if (python_unreachable()) return false;
  // Should the interpreter begin to finalize from here on, CPython ends this thread inside the
  // call, which is noexcept: C++ terminates, and the handler above parks the thread instead.
  PyEval_RestoreThread(state);
  return true;
}

void enter_released_section() noexcept {
  t_in_section = true;
  g_sections_working.fetch_add(1);
}

void leave_released_section() noexcept {
  if (!t_in_section) return;
  t_in_section = false;
  g_sections_working.fetch_sub(1);
}

void park_thread() noexcept {
  leave_released_section();
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

bool register_exit_guard() {
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef note(PyCFunction_NewEx(&kExitNote, nullptr, nullptr));
  if (!note) return false;
  PyRef registered(PyObject_CallMethod(atexit.get(), "register", "O", note.get()));
  if (!registered) return false;
  if (Py_AtExit(wait_for_released_sections) != 0 || pthread_atfork(nullptr, nullptr, forget_sections_in_child) != 0) {
    PyErr_SetString(PyExc_ImportError, "cannot register the engine's exit handlers");
    return false;
  }
  g_previous_terminate = std::set_terminate(park_ended_thread_or_terminate);
  return true;
}

PyObject* ProcessWideModule::create(PyObject* spec) {
  return guarded([&]() -> PyObject* {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_ >= 0 && interpreter != interpreter_) {
      PyErr_Format(PyExc_ImportError, "%s does not support being loaded in a sub-interpreter", name_);
      return nullptr;
    }
    interpreter_ = interpreter;
    if (module_ != nullptr) {
      Py_INCREF(module_);
      return module_;
    }
    PyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
  });
}

int ProcessWideModule::exec(PyObject* module) {
  if (module == module_) return 0;
  PyObject* bound = guarded([&]() -> PyObject* { return bind_(module) && register_exit_guard() ? module : nullptr; });
  if (bound == nullptr) return -1;
  Py_INCREF(module);
  module_ = module;
  return 0;
}

}  // namespace velmora::py
