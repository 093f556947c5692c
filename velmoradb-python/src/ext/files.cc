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

// The bytes of a small file the package trusts (a journal, a manifest), at most `limit` + 1 of
// them so that the caller sees one too long; None when there is no file. A FIFO, socket or
// device is refused instead of waited on.
VLM_PY_FUNCTION(read_small_file, "read_small_file(path, limit)") {
  std::string path;
  std::uint64_t limit = 0;
  if (!call.parse(&path, &limit)) return nullptr;
  if (limit >= (std::uint64_t{1} << 31)) {
    PyErr_SetString(PyExc_ValueError, "read_small_file() limit must be below 2**31");
    return nullptr;
  }
  Result<std::optional<std::string>> bytes = without_gil([&]() -> Result<std::optional<std::string>> {
    if (!path_exists(path) && !is_link(path)) return std::optional<std::string>{};
    Result<FileDescriptor> file = open_for_reading(path);
    if (!file.is_ok() && is_link(path)) return io_error_text("a link to nothing: " + path);
    if (!file.is_ok()) return file.error();
    VLM_ASSIGN(std::string read, read_at_most(file.value(), static_cast<std::size_t>(limit) + 1));
    return std::optional<std::string>{std::move(read)};
  });
  if (!bytes.is_ok()) return to_py_err(bytes.error());
  if (!bytes.value().has_value()) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(bytes.value()->data(), static_cast<Py_ssize_t>(bytes.value()->size()));
}

PyMethodDef kFileFunctions[] = {
    VLM_PY_DEF(write_file_atomic),
    VLM_PY_DEF(read_small_file),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_files(PyObject* module) { return add_functions(module, kFileFunctions); }

}  // namespace velmora::py
