// Files the package writes itself (export's Parquet and Arrow files) go through the engine's
// AtomicFile, the same temporary-file path as the engine's own files: whatever was planted at
// the temporary name (a symbolic link, a FIFO, a hard link) is replaced, never written through
// or waited on, and the target is replaced by one rename.
#include "ext/ext.h"
#include "velmoradb/core/io.h"

namespace velmora::py {
namespace {

// Any read-only contiguous buffer (bytes, a pyarrow Buffer, a memoryview), held until the
// call ends; the bytes are not copied.
class BytesInput {
 public:
  BytesInput() = default;
  BytesInput(const BytesInput&) = delete;
  BytesInput& operator=(const BytesInput&) = delete;
  ~BytesInput() {
    if (has_view_ && !python_unreachable()) PyBuffer_Release(&view_);
  }

  bool convert(PyObject* value, ArgName name) {
    if (PyUnicode_Check(value) || PyObject_GetBuffer(value, &view_, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a bytes-like object", name.function, name.argument);
      return false;
    }
    has_view_ = true;
    return true;
  }
  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
};

bool convert(PyObject* value, ArgName name, BytesInput* out) { return out->convert(value, name); }

VLM_PY_FUNCTION(write_file_atomic, "write_file_atomic(path, data)") {
  std::string path;
  BytesInput data;
  if (!call.parse(&path, &data)) return nullptr;
  const Status written = without_gil([&] { return velmora::write_file_atomic(path, "export", {data.bytes()}); });
  if (!written.is_ok()) return to_py_err(written.error());
  Py_RETURN_NONE;
}

PyMethodDef kFileFunctions[] = {
    VLM_PY_DEF(write_file_atomic),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_files(PyObject* module) { return add_functions(module, kFileFunctions); }

}  // namespace velmora::py
