// Chunk rewrites for the package's deletes, updates, compaction and rollbacks (see
// core/store_rewrite.h): a listed chunk written again with rows marked deleted, a new chunk
// from batches built in Python, and the manifest swap that puts them in place.
#include <arrow/c/bridge.h>

#include <algorithm>
#include <cstdlib>

#include "ext/ext.h"
#include "velmoradb/core/store_rewrite.h"
#include "velmoradb/core/visible_scan.h"

namespace velmora::py {
namespace {

// A list of str.
struct TextList {
  std::vector<std::string> items;
};

bool convert(PyObject* value, ArgName name, TextList* out) {
  if (!PyList_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of str", name.function, name.argument);
    return false;
  }
  const Py_ssize_t size = PyList_Size(value);
  out->items.resize(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!convert(PyList_GetItem(value, i), name, &out->items[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

std::vector<ChunkEntry> chunk_entries(const TextList& paths, const std::vector<std::uint64_t>& row_counts) {
  std::vector<ChunkEntry> entries;
  for (std::size_t i = 0; i < paths.items.size() && i < row_counts.size(); ++i) {
    entries.push_back(ChunkEntry{paths.items[i], row_counts[i]});
  }
  return entries;
}

// Sets `_deleted_lsn = lsn` for the live rows of the listed chunk `path` whose identifier is
// among `ids`, written as the new chunk file `new_path`; the count of rows newly deleted (0: no
// file was written).
VLM_PY_FUNCTION(write_deleted_chunk, "write_deleted_chunk(bundle_path, kind, iri, local_name, path, new_path, ids, lsn)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::string path;
  std::string new_path;
  std::vector<std::uint64_t> ids;
  std::uint64_t lsn = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &path, &new_path, &ids, &lsn)) return nullptr;
  Result<std::uint64_t> count = without_gil([&]() -> Result<std::uint64_t> {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    std::sort(ids.begin(), ids.end());
    std::size_t index = 0;
    while (index < store.manifest.chunks.size() && store.manifest.chunks[index].path != path) ++index;
    return velmora::write_deleted_chunk(store, index, path, new_path, ids, lsn);
  });
  if (!count.is_ok()) return to_py_err(count.error());
  return new_u64(count.value());
}

// Deletes the live rows of `ids` at `lsn` from the chunks listed as `old_paths`: each chunk
// with such rows is written again as its `new_paths` entry, and all of them are swapped in by
// one manifest change. The count of rows newly deleted.
VLM_PY_FUNCTION(delete_store_rows,
                "delete_store_rows(bundle_path, kind, iri, local_name, old_paths, new_paths, ids, lsn)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  TextList old_paths;
  TextList new_paths;
  std::vector<std::uint64_t> ids;
  std::uint64_t lsn = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &old_paths, &new_paths, &ids, &lsn)) return nullptr;
  if (old_paths.items.size() != new_paths.items.size()) {
    PyErr_SetString(PyExc_ValueError, "delete_store_rows() needs one new path per old path");
    return nullptr;
  }
  Result<std::uint64_t> count = without_gil([&]() -> Result<std::uint64_t> {
    VLM_ASSIGN(Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    std::sort(ids.begin(), ids.end());
    std::uint64_t total = 0;
    std::vector<std::pair<std::string, std::string>> swaps;
    for (std::size_t i = 0; i < old_paths.items.size(); ++i) {
      const std::string& path = old_paths.items[i];
      std::size_t index = 0;
      while (index < store.manifest.chunks.size() && store.manifest.chunks[index].path != path) ++index;
      VLM_ASSIGN(std::uint64_t deleted, velmora::write_deleted_chunk(store, index, path, new_paths.items[i], ids, lsn));
      if (deleted == 0) continue;
      total += deleted;
      swaps.emplace_back(path, new_paths.items[i]);
    }
    if (!swaps.empty()) VLM_TRY(velmora::swap_store_chunks(store, swaps).status());
    return total;
  });
  if (!count.is_ok()) return to_py_err(count.error());
  return new_u64(count.value());
}

// A new chunk file `new_path` holding the batches of `ipc_stream` (the store's stored schema).
VLM_PY_FUNCTION(write_store_chunk, "write_store_chunk(bundle_path, kind, iri, local_name, new_path, ipc_stream)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::string new_path;
  std::string_view ipc_stream;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &new_path, &ipc_stream)) return nullptr;
  const Status written = without_gil([&]() -> Status {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    return velmora::write_store_chunk(store, new_path, ipc_stream);
  });
  if (!written.is_ok()) return to_py_err(written.error());
  Py_RETURN_NONE;
}

// One manifest swap: the run `old_paths` becomes the first entries of `new_paths` (with their
// row counts), then the last `appended` of them take fresh identifiers.
VLM_PY_FUNCTION(replace_store_chunks,
                "replace_store_chunks(bundle_path, kind, iri, local_name, old_paths, new_paths, new_row_counts, "
                "appended)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  TextList old_paths;
  TextList new_paths;
  std::vector<std::uint64_t> new_row_counts;
  std::uint64_t appended = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &old_paths, &new_paths, &new_row_counts, &appended)) {
    return nullptr;
  }
  if (new_paths.items.size() != new_row_counts.size() || appended > new_paths.items.size()) {
    PyErr_SetString(PyExc_ValueError, "replace_store_chunks() needs one row count per path");
    return nullptr;
  }
  const Status replaced = without_gil([&]() -> Status {
    VLM_ASSIGN(Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    std::vector<ChunkEntry> entries = chunk_entries(new_paths, new_row_counts);
    const auto split = entries.end() - static_cast<std::ptrdiff_t>(appended);
    return velmora::replace_store_chunks(store, old_paths.items, std::vector<ChunkEntry>(entries.begin(), split),
                                         std::vector<ChunkEntry>(split, entries.end()))
        .status();
  });
  if (!replaced.is_ok()) return to_py_err(replaced.error());
  Py_RETURN_NONE;
}

// The store's rows visible at `snapshot_lsn`, one stream per chunk: a chunk visible whole is
// handed over as stored, the others re-encoded with their visible rows.
VLM_PY_FUNCTION(scan_store_visible, "scan_store_visible(bundle_path, kind, iri, local_name, snapshot_lsn)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::uint64_t snapshot_lsn = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &snapshot_lsn)) return nullptr;
  Result<std::vector<std::shared_ptr<arrow::Buffer>>> streams =
      without_gil([&]() -> Result<std::vector<std::shared_ptr<arrow::Buffer>>> {
        VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
        return velmora::scan_store_visible(store, snapshot_lsn);
      });
  if (!streams.is_ok()) return to_py_err(streams.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (auto& stream : streams.value()) {
    PyRef item(new_stream_bytes(std::move(stream)));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  std::free(stream);
}

// The same rows as scan_store_visible, as one Arrow C stream (a PyCapsule) of the decoded
// batches: nothing is encoded again. None for a store without chunks, or whose chunks differ in
// schema.
VLM_PY_FUNCTION(scan_store_visible_stream,
                "scan_store_visible_stream(bundle_path, kind, iri, local_name, snapshot_lsn)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::uint64_t snapshot_lsn = 0;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &snapshot_lsn)) return nullptr;
  auto* stream = static_cast<ArrowArrayStream*>(std::calloc(1, sizeof(ArrowArrayStream)));
  if (stream == nullptr) return PyErr_NoMemory();
  Result<bool> exported = without_gil([&]() -> Result<bool> {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    VLM_ASSIGN(std::optional<VisibleBatches> visible, velmora::scan_store_visible_batches(store, snapshot_lsn));
    if (!visible.has_value() || visible->schema == nullptr) return false;
    auto reader = arrow::RecordBatchReader::Make(std::move(visible->batches), visible->schema);
    if (!reader.ok()) return make_error(code::kArrow, "Arrow stream export failed: " + reader.status().ToString());
    const arrow::Status done = arrow::ExportRecordBatchReader(*reader, stream);
    if (!done.ok()) return make_error(code::kArrow, "Arrow stream export failed: " + done.ToString());
    return true;
  });
  if (!exported.is_ok() || !exported.value()) {
    std::free(stream);
    if (!exported.is_ok()) return to_py_err(exported.error());
    Py_RETURN_NONE;
  }
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule);
  if (capsule == nullptr) {
    stream->release(stream);
    std::free(stream);
  }
  return capsule;
}

PyMethodDef kVersionFunctions[] = {
    VLM_PY_DEF(write_deleted_chunk),
    VLM_PY_DEF(delete_store_rows),
    VLM_PY_DEF(write_store_chunk),
    VLM_PY_DEF(replace_store_chunks),
    VLM_PY_DEF(scan_store_visible),
    VLM_PY_DEF(scan_store_visible_stream),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_versions(PyObject* module) { return add_functions(module, kVersionFunctions); }

}  // namespace velmora::py
