// Bundle functions of the module, and the EngineHandle class.
#include "velmoradb/core/bundle.h"

#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

// EngineHandle records where an opened database is and in which mode; it holds no file.
struct EngineHandleObject {
  PyObject_HEAD
  PyObject* path;
  // Owned reference to a str, either "r" or "rw", since open_database rejects any other mode
  // before a handle is built.
  PyObject* mode;
};

// The fields are cleared first, then the memory is freed through the type's own tp_free slot, and
// only then is the type reference dropped.
void engine_handle_dealloc(PyObject* self) {
  auto* handle = reinterpret_cast<EngineHandleObject*>(self);
  Py_CLEAR(handle->path);
  Py_CLEAR(handle->mode);
  // The type is read before freeing, because self must not be touched once tp_free has run.
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Each getter returns a new reference to the stored string; the caller owns it.
PyObject* engine_handle_path(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<EngineHandleObject*>(self)->path);
}

PyObject* engine_handle_mode(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<EngineHandleObject*>(self)->mode);
}

// No setter is given, so assigning to path or mode from Python raises AttributeError; the all-null
// entry ends the table.
PyGetSetDef kEngineHandleGetters[] = {
    {"path", engine_handle_path, nullptr, nullptr, nullptr},
    {"mode", engine_handle_mode, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEngineHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_handle_dealloc)},
    {Py_tp_getset, kEngineHandleGetters},
    {0, nullptr},
};

// Qualified with "builtins" so the class reports exactly what an unqualified built-in would,
// without the warning the host gives for a heap type named without a module.
PyType_Spec kEngineHandleSpec = {
    "builtins.EngineHandle",
    sizeof(EngineHandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kEngineHandleSlots,
};

// Created on first use and kept for the life of the process; it is never released.
PyObject* g_engine_handle_type = nullptr;

// Returns a borrowed reference to the cached type; if PyType_FromSpec fails, the global stays null
// with the exception set, and the next call tries again.
PyObject* engine_handle_type() {
  if (g_engine_handle_type != nullptr) return g_engine_handle_type;
  g_engine_handle_type = PyType_FromSpec(&kEngineHandleSpec);
  return g_engine_handle_type;
}

// Py_TPFLAGS_DISALLOW_INSTANTIATION blocks EngineHandle() from Python, so handles come only from
// here, as open_database builds them.
PyObject* new_engine_handle(const std::string& path, const std::string& mode) {
  PyObject* type = engine_handle_type();
  if (type == nullptr) return nullptr;
  PyRef path_text(new_text(path));
  PyRef mode_text(new_text(mode));
  // Both strings are built before allocating, so a failure leaves no half-filled object; the
  // PyRefs drop whichever string was made.
  if (!path_text || !mode_text) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* object = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (object == nullptr) return nullptr;
  auto* handle = reinterpret_cast<EngineHandleObject*>(object);
  // release() moves each string's ownership into the object, which dealloc later clears.
  handle->path = path_text.release();
  handle->mode = mode_text.release();
  return object;
}

PyObject* bundle_summary(const Bundle& bundle) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // On any failed put, returning drops the partly filled dict through its PyRef, and the exception
  // set stays.
  if (!dict_put(dict.get(), "path", new_text(display(bundle.root)))) return nullptr;
  if (!dict_put(dict.get(), "format_version", new_u64(bundle.manifest.format_version))) return nullptr;
  return dict.release();
}

VLM_PY_FUNCTION(open_database, "open_database(path, mode=None)") {
  std::string path;
  std::optional<std::string> mode;
  if (!call.parse(&path, &mode)) return nullptr;
  // A mode of None means "rw".
  const std::string chosen = mode.value_or("rw");
  // For example, "w" raises a kDatabaseMode error here, before the disk is touched.
  if (chosen != "r" && chosen != "rw") {
    return to_py_err(make_error(code::kDatabaseMode, "unsupported database mode: " + chosen));
  }
  // The bundle is opened only to check it without the interpreter lock; the handle keeps its path
  // and mode, not the Bundle.
  Result<Bundle> bundle = without_gil([&] { return open_bundle(path); });
  if (!bundle.is_ok()) return to_py_err(bundle.error());
  // The stored path is the display form of the bundle's root, not the argument text as passed.
  return new_engine_handle(display(bundle.value().root), chosen);
}

VLM_PY_FUNCTION(create_bundle, "create_bundle(path, exist_ok=None)") {
  std::string path;
  bool exist_ok = false;
  if (!call.parse(&path, &exist_ok)) return nullptr;
  Result<Bundle> bundle = without_gil([&] { return create_bundle(path, exist_ok); });
  if (!bundle.is_ok()) return to_py_err(bundle.error());
  return bundle_summary(bundle.value());
}

VLM_PY_FUNCTION(open_bundle, "open_bundle(path)") {
  std::string path;
  if (!call.parse(&path)) return nullptr;
  Result<Bundle> bundle = without_gil([&] { return open_bundle(path); });
  if (!bundle.is_ok()) return to_py_err(bundle.error());
  return bundle_summary(bundle.value());
}

// The version of the package the module was built as.
PyObject* py_native_engine_version(PyObject*, PyObject*) { return new_text(VELMORA_VERSION); }

PyMethodDef kBundleFunctions[] = {
    VLM_PY_DEF(open_database),
    VLM_PY_DEF(create_bundle),
    VLM_PY_DEF(open_bundle),
    {"native_engine_version", py_native_engine_version, METH_NOARGS, "native_engine_version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// An extra reference is taken for the module entry because the cached global keeps its own; the
// type is added before any function, so a failure leaves the functions unregistered.
bool register_bundle(PyObject* module) {
  PyObject* type = engine_handle_type();
  if (type == nullptr) return false;
  Py_INCREF(type);
  if (!add_object(module, "EngineHandle", type)) return false;
  return add_functions(module, kBundleFunctions);
}

}  // namespace velmora::py
