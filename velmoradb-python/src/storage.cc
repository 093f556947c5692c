// Store functions of the module: a node and an edge variant of open, list, summary, scan and
// append, each written once over the store traits.
#include "velmoradb/core/storage.h"

#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

// Names that differ between the twins at the Python boundary.
struct StoreFunctions {
  const StoreTraits* traits;
  const char* open;
  const char* list;
  const char* summary;
  const char* scan;
  const char* append;
};

constexpr StoreFunctions kNodeFunctions = {&kNodeStoreTraits, "open_node_store", "list_node_stores",
                                           "scan_node_store_summary", "scan_node_store", "append_node_batch"};
constexpr StoreFunctions kEdgeFunctions = {&kEdgeStoreTraits, "open_edge_store", "list_edge_stores",
                                           "scan_edge_store_summary", "scan_edge_store", "append_edge_batch"};

// bundle_path, the IRI and local_name, converted in signature order.
struct StoreAddress {
  std::string bundle_path;
  std::string iri;
  std::string local_name;
};

bool to_store_address(const char* function, const StoreTraits& traits, PyObject* bundle_path, PyObject* iri,
                      PyObject* local_name, StoreAddress* out) {
  return to_text(bundle_path, {function, "bundle_path"}, &out->bundle_path) &&
         to_text(iri, {function, traits.iri_key}, &out->iri) &&
         to_text(local_name, {function, "local_name"}, &out->local_name);
}

Result<Store> open_addressed_store(const StoreTraits& traits, const StoreAddress& address, bool create) {
  VLM_ASSIGN(Bundle bundle, open_bundle(address.bundle_path));
  return open_store(traits, bundle, address.iri, address.local_name, std::nullopt, std::nullopt, create);
}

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

PyObject* append_result_to_dict(const AppendResult& result, const StoreTraits& traits) {
  PyRef dict(PyDict_New());
  if (!dict || !dict_put(dict.get(), "path", new_text(result.path)) ||
      !dict_put(dict.get(), "row_count", new_u64(result.row_count)) ||
      !dict_put(dict.get(), traits.start_key, new_u64(result.start)) ||
      !dict_put(dict.get(), traits.end_key, new_u64(result.end))) {
    return nullptr;
  }
  return dict.release();
}

// Collects a scan's streams as bytes objects; stored streams are read from their files
// straight into the bytes objects' memory.
class PyBytesListSink final : public StreamSink {
 public:
  PyBytesListSink() : list_(PyList_New(0)) {}

  std::uint8_t* allocate(std::size_t size) override {
    if (!list_) return nullptr;
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) {
      PyErr_Clear();
      return nullptr;
    }
    // A fresh bytes object is private to us until it is placed in the list.
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (PyList_Append(list_.get(), bytes.get()) != 0) {
      PyErr_Clear();
      return nullptr;
    }
    return data;
  }

  Status take(std::shared_ptr<arrow::Buffer> stream) override {
    if (!list_put(list_.get(), new_bytes(std::string_view(*stream)))) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    return Status::ok();
  }

  PyObject* release() { return list_.release(); }

 private:
  PyRef list_;
};

PyObject* open_impl(const StoreFunctions& names, PyObject* args, PyObject* kwargs) {
  const char* keywords[] = {"bundle_path", names.traits->iri_key, "local_name", "create", nullptr};
  const std::string format = std::string("OOO|O:") + names.open;
  PyObject *bundle_path = nullptr, *iri = nullptr, *local_name = nullptr, *create_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bundle_path, &iri,
                                   &local_name, &create_arg)) {
    return nullptr;
  }
  StoreAddress address;
  bool create = false;
  if (!to_store_address(names.open, *names.traits, bundle_path, iri, local_name, &address)) return nullptr;
  if (create_arg != nullptr && !to_bool(create_arg, {names.open, "create"}, &create)) return nullptr;
  Result<Store> store = open_addressed_store(*names.traits, address, create);
  if (!store.is_ok()) return to_py_err(store.error());
  return store_dict(store.value());
}

PyObject* list_impl(const StoreFunctions& names, PyObject* args, PyObject* kwargs) {
  const char* keywords[] = {"bundle_path", nullptr};
  const std::string format = std::string("O:") + names.list;
  PyObject* bundle_path_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bundle_path_arg)) {
    return nullptr;
  }
  std::string bundle_path;
  if (!to_text(bundle_path_arg, {names.list, "bundle_path"}, &bundle_path)) return nullptr;
  Result<Bundle> bundle = open_bundle(bundle_path);
  if (!bundle.is_ok()) return to_py_err(bundle.error());
  Result<std::vector<std::string>> stores =
      list_store_dirs(bundle.value().child({names.traits->directory}));
  if (!stores.is_ok()) return to_py_err(stores.error());
  return new_text_list(stores.value());
}

PyObject* summary_impl(const StoreFunctions& names, PyObject* args, PyObject* kwargs) {
  const char* keywords[] = {"bundle_path", names.traits->iri_key, "local_name", nullptr};
  const std::string format = std::string("OOO:") + names.summary;
  PyObject *bundle_path = nullptr, *iri = nullptr, *local_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bundle_path, &iri,
                                   &local_name)) {
    return nullptr;
  }
  StoreAddress address;
  if (!to_store_address(names.summary, *names.traits, bundle_path, iri, local_name, &address)) return nullptr;
  Result<Store> store = open_addressed_store(*names.traits, address, false);
  if (!store.is_ok()) return to_py_err(store.error());
  Result<StoreSummary> summary = scan_store_summary(store.value());
  if (!summary.is_ok()) return to_py_err(summary.error());
  return store_summary_to_dict(summary.value());
}

PyObject* scan_impl(const StoreFunctions& names, PyObject* args, PyObject* kwargs) {
  const char* keywords[] = {"bundle_path", names.traits->iri_key, "local_name", "snapshot_lsn", nullptr};
  const std::string format = std::string("OOO|O:") + names.scan;
  PyObject *bundle_path = nullptr, *iri = nullptr, *local_name = nullptr, *snapshot_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bundle_path, &iri,
                                   &local_name, &snapshot_arg)) {
    return nullptr;
  }
  StoreAddress address;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!to_store_address(names.scan, *names.traits, bundle_path, iri, local_name, &address)) return nullptr;
  if (!to_optional_u64(snapshot_arg, {names.scan, "snapshot_lsn"}, &snapshot_lsn)) return nullptr;
  Result<Store> store = open_addressed_store(*names.traits, address, false);
  if (!store.is_ok()) return to_py_err(store.error());
  PyBytesListSink sink;
  Status scanned = scan_store_ipc_streams_into(store.value(), snapshot_lsn, sink);
  if (!scanned.is_ok()) return to_py_err(scanned.error());
  return sink.release();
}

PyObject* append_impl(const StoreFunctions& names, PyObject* args, PyObject* kwargs) {
  const char* keywords[] = {"bundle_path", names.traits->iri_key, "local_name", "ipc_stream", "created_lsn", nullptr};
  const std::string format = std::string("OOOO|O:") + names.append;
  PyObject *bundle_path = nullptr, *iri = nullptr, *local_name = nullptr, *stream_arg = nullptr,
           *created_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bundle_path, &iri,
                                   &local_name, &stream_arg, &created_arg)) {
    return nullptr;
  }
  StoreAddress address;
  std::string_view ipc_stream;
  std::uint64_t created_lsn = 0;
  if (!to_store_address(names.append, *names.traits, bundle_path, iri, local_name, &address)) return nullptr;
  if (!to_bytes_view(stream_arg, {names.append, "ipc_stream"}, &ipc_stream)) return nullptr;
  if (created_arg != nullptr && !to_u64(created_arg, {names.append, "created_lsn"}, &created_lsn)) return nullptr;
  Result<Store> store = open_addressed_store(*names.traits, address, false);
  if (!store.is_ok()) return to_py_err(store.error());
  Result<AppendResult> appended = append_batch_ipc_stream(store.value(), ipc_stream, created_lsn);
  if (!appended.is_ok()) return to_py_err(appended.error());
  return append_result_to_dict(appended.value(), *names.traits);
}

PyObject* open_node_store_impl(PyObject* args, PyObject* kwargs) { return open_impl(kNodeFunctions, args, kwargs); }
PyObject* open_edge_store_impl(PyObject* args, PyObject* kwargs) { return open_impl(kEdgeFunctions, args, kwargs); }
PyObject* list_node_stores_impl(PyObject* args, PyObject* kwargs) { return list_impl(kNodeFunctions, args, kwargs); }
PyObject* list_edge_stores_impl(PyObject* args, PyObject* kwargs) { return list_impl(kEdgeFunctions, args, kwargs); }
PyObject* node_summary_impl(PyObject* args, PyObject* kwargs) { return summary_impl(kNodeFunctions, args, kwargs); }
PyObject* edge_summary_impl(PyObject* args, PyObject* kwargs) { return summary_impl(kEdgeFunctions, args, kwargs); }
PyObject* scan_node_store_impl(PyObject* args, PyObject* kwargs) { return scan_impl(kNodeFunctions, args, kwargs); }
PyObject* scan_edge_store_impl(PyObject* args, PyObject* kwargs) { return scan_impl(kEdgeFunctions, args, kwargs); }
PyObject* append_node_impl(PyObject* args, PyObject* kwargs) { return append_impl(kNodeFunctions, args, kwargs); }
PyObject* append_edge_impl(PyObject* args, PyObject* kwargs) { return append_impl(kEdgeFunctions, args, kwargs); }

VLM_PY_FUNCTION(py_open_node_store, open_node_store_impl)
VLM_PY_FUNCTION(py_open_edge_store, open_edge_store_impl)
VLM_PY_FUNCTION(py_list_node_stores, list_node_stores_impl)
VLM_PY_FUNCTION(py_list_edge_stores, list_edge_stores_impl)
VLM_PY_FUNCTION(py_scan_node_store_summary, node_summary_impl)
VLM_PY_FUNCTION(py_scan_edge_store_summary, edge_summary_impl)
VLM_PY_FUNCTION(py_scan_node_store, scan_node_store_impl)
VLM_PY_FUNCTION(py_scan_edge_store, scan_edge_store_impl)
VLM_PY_FUNCTION(py_append_node_batch, append_node_impl)
VLM_PY_FUNCTION(py_append_edge_batch, append_edge_impl)

PyMethodDef kStorageFunctions[] = {
    VLM_PY_DEF("open_node_store", py_open_node_store, "open_node_store(bundle_path, class_iri, local_name, create=False)"),
    VLM_PY_DEF("open_edge_store", py_open_edge_store,
               "open_edge_store(bundle_path, property_iri, local_name, create=False)"),
    VLM_PY_DEF("list_node_stores", py_list_node_stores, "list_node_stores(bundle_path)"),
    VLM_PY_DEF("list_edge_stores", py_list_edge_stores, "list_edge_stores(bundle_path)"),
    VLM_PY_DEF("scan_node_store_summary", py_scan_node_store_summary,
               "scan_node_store_summary(bundle_path, class_iri, local_name)"),
    VLM_PY_DEF("scan_edge_store_summary", py_scan_edge_store_summary,
               "scan_edge_store_summary(bundle_path, property_iri, local_name)"),
    VLM_PY_DEF("scan_node_store", py_scan_node_store,
               "scan_node_store(bundle_path, class_iri, local_name, snapshot_lsn=None)"),
    VLM_PY_DEF("scan_edge_store", py_scan_edge_store,
               "scan_edge_store(bundle_path, property_iri, local_name, snapshot_lsn=None)"),
    VLM_PY_DEF("append_node_batch", py_append_node_batch,
               "append_node_batch(bundle_path, class_iri, local_name, ipc_stream, created_lsn=0)"),
    VLM_PY_DEF("append_edge_batch", py_append_edge_batch,
               "append_edge_batch(bundle_path, property_iri, local_name, ipc_stream, created_lsn=0)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_storage(PyObject* module) { return add_functions(module, kStorageFunctions); }

}  // namespace velmora::py
