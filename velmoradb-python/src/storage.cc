// Store functions of the module: a node and an edge variant of open, list, summary, scan and
// append, each written once over the store traits.
#include "velmoradb/core/storage.h"

#include "binding.h"
#include "registry.h"
#include "store_results.h"

namespace velmora::py {
namespace {

// bundle_path, the IRI and local_name: the first three parameters of every store function.
struct StoreAddress {
  std::string bundle_path;
  std::string iri;
  std::string local_name;
};

// Only open_call can pass create as true, using the caller's flag; summary, scan and append always
// pass false, so only the open_* functions can ask for a store to be made.
Result<Store> open_addressed_store(const StoreTraits& traits, const StoreAddress& address, bool create) {
  return open_store_at(traits, address.bundle_path, address.iri, address.local_name, create);
}

// The IRI key and the next-id key come from the traits, so node and edge stores answer with
// different key names. chunk_count is the length of the manifest's chunk list. Any failed step
// returns nullptr, and the PyRef drops the partly built dict.
PyObject* store_dict(const Store& store) {
  const StoreTraits& traits = *store.traits;
  PyRef dict(PyDict_New());
  if (!dict || !dict_put(dict.get(), "path", new_text(display(store.dir))) ||
      !dict_put(dict.get(), traits.iri_key, new_text(store.manifest.iri)) ||
      !dict_put(dict.get(), "local_name", new_text(store.manifest.local_name)) ||
      !dict_put(dict.get(), traits.next_key, new_u64(store.manifest.next_id)) ||
      !dict_put(dict.get(), "chunk_count", new_u64(store.manifest.chunks.size()))) {
    return nullptr;
  }
  return dict.release();
}

// Unlike store_dict, every key here is fixed, so both store kinds give a dict of the same shape.
PyObject* store_summary_to_dict(const StoreSummary& summary) {
  PyRef dict(PyDict_New());
  if (!dict || !dict_put(dict.get(), "chunk_count", new_u64(summary.chunk_count)) ||
      !dict_put(dict.get(), "batch_count", new_u64(summary.batch_count)) ||
      !dict_put(dict.get(), "row_count", new_u64(summary.row_count)) ||
      !dict_put(dict.get(), "field_names", new_text_list(summary.field_names))) {
    return nullptr;
  }
  return dict.release();
}

// Collects a scan's streams as bytes objects; stored streams are read from their files
// straight into the bytes objects' memory. The scan runs without the interpreter lock, which
// the sink takes back only to make or place a bytes object.
class PyBytesListSink final : public StreamSink {
 public:
  // The list is owned by scan_call's streams and the GilRelease by its lambda. Both outlive the
  // sink, which is declared after released and so is destroyed first, while the lock is still
  // released.
  PyBytesListSink(PyObject* list, GilRelease& released) : list_(list), released_(released) {}

  // The lock is held again for the whole body. The bytes object is made uninitialised with exactly
  // the requested size, and the scan writes the stream straight into it. Every failure clears the
  // Python error and returns nullptr, so no exception is left pending once the lock is released
  // again.
  std::uint8_t* allocate(std::size_t size) override {
    GilRelease::Reacquire held(released_);
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) {
      PyErr_Clear();
      return nullptr;
    }
    // A fresh bytes object is private to us: the list is not handed out before the scan ends.
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    // The append is what keeps the object alive after bytes drops its reference at return. The
    // returned pointer stays valid only because the list holds the object.
    if (PyList_Append(list_, bytes.get()) != 0) {
      PyErr_Clear();
      return nullptr;
    }
    return data;
  }

  // This handles a stream the scan already holds in memory: it is copied into a new bytes object
  // and appended to the list. On failure the Python error is cleared and std::bad_alloc is thrown
  // instead of returning a Status.
  Status take(std::shared_ptr<arrow::Buffer> stream) override {
    GilRelease::Reacquire held(released_);
    if (!list_put(list_, new_bytes(std::string_view(*stream)))) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    return Status::ok();
  }

 private:
  PyObject* list_;
  GilRelease& released_;
};

// The store is opened, or made when create is true, without the lock. The dict is built only after
// the lock is back.
PyObject* open_call(const StoreTraits& traits, const Call& call) {
  StoreAddress address;
  bool create = false;
  if (!call.parse(&address.bundle_path, &address.iri, &address.local_name, &create)) return nullptr;
  Result<Store> store = without_gil([&] { return open_addressed_store(traits, address, create); });
  if (!store.is_ok()) return to_py_err(store.error());
  return store_dict(store.value());
}

// traits.directory picks the bundle's child directory, so node and edge listings read different
// directories. The names come back as a list of str.
PyObject* list_call(const StoreTraits& traits, const Call& call) {
  std::string bundle_path;
  if (!call.parse(&bundle_path)) return nullptr;
  Result<std::vector<std::string>> stores = without_gil([&]() -> Result<std::vector<std::string>> {
    VLM_ASSIGN(Bundle bundle, open_bundle(bundle_path));
    return list_store_dirs(bundle.child({traits.directory}));
  });
  if (!stores.is_ok()) return to_py_err(stores.error());
  return new_text_list(stores.value());
}

PyObject* summary_call(const StoreTraits& traits, const Call& call) {
  StoreAddress address;
  if (!call.parse(&address.bundle_path, &address.iri, &address.local_name)) return nullptr;
  Result<StoreSummary> summary = without_gil([&]() -> Result<StoreSummary> {
    VLM_ASSIGN(Store store, open_addressed_store(traits, address, false));
    return scan_store_summary(store);
  });
  if (!summary.is_ok()) return to_py_err(summary.error());
  return store_summary_to_dict(summary.value());
}

PyObject* scan_call(const StoreTraits& traits, const Call& call) {
  StoreAddress address;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&address.bundle_path, &address.iri, &address.local_name, &snapshot_lsn)) return nullptr;
  // The list must be made while the lock is still held, before the scan releases it. On error the
  // PyRef drops any streams already collected.
  PyRef streams(PyList_New(0));
  if (!streams) return nullptr;
  // The lambda that runs at once bounds the release: released is constructed first and destroyed
  // last. So the sink and the store go away without the lock, and the lock is held again before
  // the Status is converted.
  Status scanned = [&]() -> Status {
    GilRelease released;
    PyBytesListSink sink(streams.get(), released);
    VLM_ASSIGN(Store store, open_addressed_store(traits, address, false));
    return scan_store_ipc_streams_into(store, snapshot_lsn, sink);
  }();
  if (!scanned.is_ok()) return to_py_err(scanned.error());
  return streams.release();
}

PyObject* append_call(const StoreTraits& traits, const Call& call) {
  StoreAddress address;
  std::string_view ipc_stream;  // borrows the bytes object, which the caller holds for the call
  std::uint64_t created_lsn = 0;
  if (!call.parse(&address.bundle_path, &address.iri, &address.local_name, &ipc_stream, &created_lsn)) {
    return nullptr;
  }
  Result<AppendResult> appended = without_gil([&]() -> Result<AppendResult> {
    VLM_ASSIGN(Store store, open_addressed_store(traits, address, false));
    return append_batch_ipc_stream(store, ipc_stream, created_lsn);
  });
  if (!appended.is_ok()) return to_py_err(appended.error());
  // The start and end keys are named by the traits, so node and edge appends differ only in those
  // two keys.
  return new_append_result(traits, appended.value());
}

// Each node/edge pair shares one helper and differs only in its traits. class_iri and property_iri
// name the same second parameter, which is parsed into address.iri.
VLM_PY_FUNCTION(open_node_store, "open_node_store(bundle_path, class_iri, local_name, create=False)") {
  return open_call(kNodeStoreTraits, call);
}
VLM_PY_FUNCTION(open_edge_store, "open_edge_store(bundle_path, property_iri, local_name, create=False)") {
  return open_call(kEdgeStoreTraits, call);
}
VLM_PY_FUNCTION(list_node_stores, "list_node_stores(bundle_path)") { return list_call(kNodeStoreTraits, call); }
VLM_PY_FUNCTION(list_edge_stores, "list_edge_stores(bundle_path)") { return list_call(kEdgeStoreTraits, call); }
VLM_PY_FUNCTION(scan_node_store_summary, "scan_node_store_summary(bundle_path, class_iri, local_name)") {
  return summary_call(kNodeStoreTraits, call);
}
VLM_PY_FUNCTION(scan_edge_store_summary, "scan_edge_store_summary(bundle_path, property_iri, local_name)") {
  return summary_call(kEdgeStoreTraits, call);
}
VLM_PY_FUNCTION(scan_node_store, "scan_node_store(bundle_path, class_iri, local_name, snapshot_lsn=None)") {
  return scan_call(kNodeStoreTraits, call);
}
VLM_PY_FUNCTION(scan_edge_store, "scan_edge_store(bundle_path, property_iri, local_name, snapshot_lsn=None)") {
  return scan_call(kEdgeStoreTraits, call);
}
VLM_PY_FUNCTION(append_node_batch, "append_node_batch(bundle_path, class_iri, local_name, ipc_stream, created_lsn=0)") {
  return append_call(kNodeStoreTraits, call);
}
VLM_PY_FUNCTION(append_edge_batch,
                "append_edge_batch(bundle_path, property_iri, local_name, ipc_stream, created_lsn=0)") {
  return append_call(kEdgeStoreTraits, call);
}

// Python's method-table convention requires the all-null entry last.
PyMethodDef kStorageFunctions[] = {
    VLM_PY_DEF(open_node_store),
    VLM_PY_DEF(open_edge_store),
    VLM_PY_DEF(list_node_stores),
    VLM_PY_DEF(list_edge_stores),
    VLM_PY_DEF(scan_node_store_summary),
    VLM_PY_DEF(scan_edge_store_summary),
    VLM_PY_DEF(scan_node_store),
    VLM_PY_DEF(scan_edge_store),
    VLM_PY_DEF(append_node_batch),
    VLM_PY_DEF(append_edge_batch),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This is called by the module's bind step after register_column; returning false stops the
// registrations that follow.
bool register_storage(PyObject* module) { return add_functions(module, kStorageFunctions); }

}  // namespace velmora::py
