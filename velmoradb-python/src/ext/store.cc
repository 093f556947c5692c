// Store operations for the package's store objects that the engine's module does not offer:
// creating an edge store with its endpoint classes, reading the schema every later append is
// compared with (the first chunk's) without reading any batch, and appending under a token.
#include <arrow/ipc/writer.h>

#include "ext/ext.h"
#include "velmoradb/core/bundle.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {
namespace {

PyObject* new_optional_text(const std::optional<std::string>& text) {
  return text ? new_text(*text) : Py_NewRef(Py_None);
}

// The engine's open, with the endpoint classes recorded when the store is created (an existing
// store keeps the ones it has).
VLM_PY_FUNCTION(open_edge_store_with_classes,
                "open_edge_store_with_classes(bundle_path, property_iri, local_name, src_class_iri=None, "
                "dst_class_iri=None, create=False)") {
  std::string bundle_path;
  std::string property_iri;
  std::string local_name;
  std::optional<std::string> src_class_iri;
  std::optional<std::string> dst_class_iri;
  bool create = false;
  if (!call.parse(&bundle_path, &property_iri, &local_name, &src_class_iri, &dst_class_iri, &create)) return nullptr;
  Result<EdgeStore> store = without_gil([&]() -> Result<EdgeStore> {
    VLM_ASSIGN(Bundle bundle, open_bundle(bundle_path));
    return velmora::open_edge_store(bundle, property_iri, local_name, src_class_iri, dst_class_iri, create);
  });
  if (!store.is_ok()) return to_py_err(store.error());
  const StoreManifest& manifest = store.value().manifest;
  PyRef dict(PyDict_New());
  if (!dict || !dict_put(dict.get(), "path", new_text(display(store.value().dir))) ||
      !dict_put(dict.get(), "property_iri", new_text(manifest.iri)) ||
      !dict_put(dict.get(), "local_name", new_text(manifest.local_name)) ||
      !dict_put(dict.get(), "src_class_iri", new_optional_text(manifest.src_class_iri)) ||
      !dict_put(dict.get(), "dst_class_iri", new_optional_text(manifest.dst_class_iri)) ||
      !dict_put(dict.get(), "next_eid", new_u64(manifest.next_id)) ||
      !dict_put(dict.get(), "chunk_count", new_u64(manifest.chunks.size()))) {
    return nullptr;
  }
  return dict.release();
}

// The schema of the store's first chunk as an Arrow IPC schema message, or None for a store
// without chunks. `kind` is "node" or "edge".
VLM_PY_FUNCTION(store_schema, "store_schema(bundle_path, kind, iri, local_name)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name)) return nullptr;
  const StoreTraits& traits = *kind.traits;
  Result<std::shared_ptr<arrow::Schema>> schema = without_gil([&]() -> Result<std::shared_ptr<arrow::Schema>> {
    VLM_ASSIGN(const Store store, open_store_at(traits, bundle_path, iri, local_name, false));
    return first_chunk_schema(store);
  });
  if (!schema.is_ok()) return to_py_err(schema.error());
  if (schema.value() == nullptr) return Py_NewRef(Py_None);
  arrow::Result<std::shared_ptr<arrow::Buffer>> message = arrow::ipc::SerializeSchema(*schema.value());
  if (!message.ok()) {
    return to_py_err(make_error(code::kArrow, "invalid Arrow IPC schema: " + message.status().ToString()));
  }
  return new_bytes(std::string_view(**message));
}

// The engine's append of an Arrow IPC stream, with an optional token: a store that has
// committed an append under the token answers with that append's result and writes nothing.
VLM_PY_FUNCTION(append_store_batch,
                "append_store_batch(bundle_path, kind, iri, local_name, ipc_stream, created_lsn, token=None)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::string_view ipc_stream;  // borrows the bytes object, which the caller holds for the call
  std::uint64_t created_lsn = 0;
  std::optional<std::string> token;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &ipc_stream, &created_lsn, &token)) return nullptr;
  const StoreTraits& traits = *kind.traits;
  Result<AppendResult> appended = without_gil([&]() -> Result<AppendResult> {
    VLM_ASSIGN(Store store, open_store_at(traits, bundle_path, iri, local_name, false));
    return append_batch_ipc_stream(store, ipc_stream, created_lsn,
                                   token ? std::optional<std::string_view>(*token) : std::nullopt);
  });
  if (!appended.is_ok()) return to_py_err(appended.error());
  return new_append_result(traits, appended.value());
}

// The manifests of every store of one kind, by local name: what a bundle shows of itself
// (IRIs, endpoint classes, chunk and row counts) without reading any chunk.
VLM_PY_FUNCTION(store_manifests, "store_manifests(bundle_path, kind)") {
  std::string bundle_path;
  StoreKind kind;
  if (!call.parse(&bundle_path, &kind)) return nullptr;
  const StoreTraits& traits = *kind.traits;
  Result<std::vector<StoreManifest>> manifests = without_gil([&]() -> Result<std::vector<StoreManifest>> {
    VLM_ASSIGN(const Bundle bundle, open_bundle(bundle_path));
    VLM_ASSIGN(const std::vector<std::string> names,
               traits.is_edge ? list_edge_stores(bundle) : list_node_stores(bundle));
    std::vector<StoreManifest> found;
    for (const std::string& name : names) {
      VLM_ASSIGN(StoreManifest manifest, load_store_manifest(traits, bundle.child({traits.directory, name})));
      found.push_back(std::move(manifest));
    }
    return found;
  });
  if (!manifests.is_ok()) return to_py_err(manifests.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const StoreManifest& manifest : manifests.value()) {
    std::uint64_t rows = 0;
    for (const ChunkRef& chunk : manifest.chunks) rows += chunk.row_count;
    PyRef dict(PyDict_New());
    if (!dict || !dict_put(dict.get(), "local_name", new_text(manifest.local_name)) ||
        !dict_put(dict.get(), "iri", new_text(manifest.iri)) ||
        !dict_put(dict.get(), "src_class_iri", new_optional_text(manifest.src_class_iri)) ||
        !dict_put(dict.get(), "dst_class_iri", new_optional_text(manifest.dst_class_iri)) ||
        !dict_put(dict.get(), "chunk_count", new_u64(manifest.chunks.size())) ||
        !dict_put(dict.get(), "row_count", new_u64(rows)) || !list_put(list.get(), dict.release())) {
      return nullptr;
    }
  }
  return list.release();
}

PyMethodDef kStoreFunctions[] = {
    VLM_PY_DEF(open_edge_store_with_classes),
    VLM_PY_DEF(store_schema),
    VLM_PY_DEF(append_store_batch),
    VLM_PY_DEF(store_manifests),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool convert(PyObject* value, ArgName name, StoreKind* out) {
  std::string kind;
  if (!convert(value, name, &kind)) return false;
  if (kind == kNodeStoreTraits.store_word) {
    out->traits = &kNodeStoreTraits;
  } else if (kind == kEdgeStoreTraits.store_word) {
    out->traits = &kEdgeStoreTraits;
  } else {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be 'node' or 'edge', not %R", name.function,
                 name.argument, value);
    return false;
  }
  return true;
}

bool register_store_extras(PyObject* module) { return add_functions(module, kStoreFunctions); }

}  // namespace velmora::py
