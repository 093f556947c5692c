// Per-chunk access to a store: the chunk list of its manifest and one chunk's rows at a snapshot. Readers in other threads and processes (Dask workers) each take
// their own chunk this way instead of scanning the whole store; the file work runs without the
// interpreter lock, and a chunk's stream reaches Python in the engine's own buffer, uncopied.
#include <arrow/io/memory.h>

#include "ext/ext.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {
namespace {

// A read-only bytes-like object over an Arrow buffer the engine filled: pyarrow and memoryview
// read the stream in place.
struct StreamBytesObject {
  PyObject_HEAD
  std::shared_ptr<arrow::Buffer>* buffer;
};

PyObject* g_stream_bytes_type = nullptr;

void stream_bytes_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<StreamBytesObject*>(self);
  delete object->buffer;
  object->buffer = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

int stream_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const arrow::Buffer& buffer = **reinterpret_cast<StreamBytesObject*>(self)->buffer;
  return PyBuffer_FillInfo(view, self, const_cast<std::uint8_t*>(buffer.data()), static_cast<Py_ssize_t>(buffer.size()),
                           1, flags);
}

Py_ssize_t stream_bytes_length(PyObject* self) {
  return static_cast<Py_ssize_t>((*reinterpret_cast<StreamBytesObject*>(self)->buffer)->size());
}

PyType_Slot kStreamBytesSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_bytes_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(stream_bytes_getbuffer)},
    {Py_sq_length, reinterpret_cast<void*>(stream_bytes_length)},
    {0, nullptr},
};

PyType_Spec kStreamBytesSpec = {
    "velmoradb._velmoradb_ext.StreamBytes",
    sizeof(StreamBytesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kStreamBytesSlots,
};

}  // namespace

PyObject* new_stream_bytes(std::shared_ptr<arrow::Buffer> buffer) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_stream_bytes_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<StreamBytesObject*>(self)->buffer = new std::shared_ptr<arrow::Buffer>(std::move(buffer));
  return self;
}

namespace {

// A store named from Python: its kind, bundle, IRI and local name.
struct StoreAddress {
  StoreKind kind;
  std::string bundle_path;
  std::string iri;
  std::string local_name;
};

// Opened as every store function opens it: an absent store is its not-found error.
Result<Store> open_addressed_store(const StoreAddress& address) {
  return open_store_at(*address.kind.traits, address.bundle_path, address.iri, address.local_name, false);
}

PyObject* chunk_tuple(std::size_t index, const ChunkRef& chunk) {
  PyRef tuple(PyTuple_New(5));
  if (!tuple) return nullptr;
  PyObject* items[] = {new_u64(index), new_text(chunk.path), new_u64(chunk.row_count), new_u64(chunk.start),
                       new_u64(chunk.end)};
  bool complete = true;
  for (Py_ssize_t i = 0; i < 5; ++i) {
    // PyTuple_SetItem steals every item, a null one included, so none leaks on failure.
    complete = complete && items[i] != nullptr;
    if (items[i] != nullptr) PyTuple_SetItem(tuple.get(), i, items[i]);
  }
  return complete ? tuple.release() : nullptr;
}

VLM_PY_FUNCTION(list_store_chunks, "list_store_chunks(bundle_path, kind, iri, local_name)") {
  StoreAddress address;
  if (!call.parse(&address.bundle_path, &address.kind, &address.iri, &address.local_name)) return nullptr;
  Result<Store> store = without_gil([&] { return open_addressed_store(address); });
  if (!store.is_ok()) return to_py_err(store.error());
  const std::vector<ChunkRef>& chunks = store.value().manifest.chunks;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!list_put(list.get(), chunk_tuple(i, chunks[i]))) return nullptr;
  }
  return list.release();
}

VLM_PY_FUNCTION(read_store_chunk, "read_store_chunk(bundle_path, kind, iri, local_name, index, path, snapshot_lsn=None)") {
  StoreAddress address;
  std::uint64_t index = 0;
  std::string path;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&address.bundle_path, &address.kind, &address.iri, &address.local_name, &index, &path,
                  &snapshot_lsn)) {
    return nullptr;
  }
  Result<Store> store = without_gil([&] { return open_addressed_store(address); });
  if (!store.is_ok()) return to_py_err(store.error());
  const std::vector<ChunkRef>& chunks = store.value().manifest.chunks;
  // A chunk is named by its place in the manifest and its file together, so that a chunk list
  // taken from another store (or from one that was created anew) is not read by mistake.
  if (index >= chunks.size()) {
    PyErr_Format(PyExc_IndexError, "read_store_chunk() chunk %llu is beyond the %llu chunks of the store",
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(chunks.size()));
    return nullptr;
  }
  const ChunkRef& chunk = chunks[index];
  if (chunk.path != path) {
    PyRef listed(new_text(chunk.path));
    PyRef asked(new_text(path));
    if (!listed || !asked) return nullptr;
    PyErr_Format(PyExc_ValueError, "read_store_chunk() chunk %llu of the store is %R, not %R",
                 static_cast<unsigned long long>(index), listed.get(), asked.get());
    return nullptr;
  }
  Result<std::shared_ptr<arrow::Buffer>> stream = without_gil([&]() -> Result<std::shared_ptr<arrow::Buffer>> {
    if (!snapshot_lsn.has_value()) return read_chunk_ipc_stream(store.value(), chunk);
    // The visibility filter decodes and checks every batch of the stream itself.
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stored,
               read_chunk_ipc_stream(store.value(), chunk, ChunkUse::kDecodedByCaller));
    return filter_ipc_stream_visible(std::move(stored), *snapshot_lsn);
  });
  if (!stream.is_ok()) return to_py_err(stream.error());
  return new_stream_bytes(std::move(stream.value()));
}

PyMethodDef kChunkFunctions[] = {
    VLM_PY_DEF(list_store_chunks),
    VLM_PY_DEF(read_store_chunk),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_chunks(PyObject* module) {
  if (g_stream_bytes_type == nullptr) {
    g_stream_bytes_type = PyType_FromSpec(&kStreamBytesSpec);
    if (g_stream_bytes_type == nullptr) return false;
  }
  Py_INCREF(g_stream_bytes_type);
  return add_object(module, "StreamBytes", g_stream_bytes_type) && add_functions(module, kChunkFunctions);
}

}  // namespace velmora::py
