// Per-chunk access to a store: the chunk list of its manifest, which readers in other threads and
// processes (Dask workers) share out to read each chunk on its own (read_chunk_stream, scan.cc).
#include "ext/ext.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {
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

PyMethodDef kChunkFunctions[] = {
    VLM_PY_DEF(list_store_chunks),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_chunks(PyObject* module) { return add_functions(module, kChunkFunctions); }

}  // namespace velmora::py
