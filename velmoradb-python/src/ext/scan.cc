// A store's rows, or one chunk's, as Arrow C streams (PyCapsules "arrow_array_stream") of the
// batches the engine decoded from the chunk files' mappings: pyarrow takes the batches over
// without a copy, and the mappings stay alive while any of their buffers does. Only rows left
// out at a snapshot cost a copy, of the rest of their batch.
#include "ext/ext.h"
#include "velmoradb/core/mapped_chunk.h"

namespace velmora::py {
namespace {

// The column names of a projection: a list of str.
struct ColumnList {
  std::vector<std::string> names;
};

bool convert(PyObject* value, ArgName name, ColumnList* out) {
  if (!PyList_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of str", name.function, name.argument);
    return false;
  }
  const Py_ssize_t size = PyList_Size(value);
  out->names.resize(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!convert(PyList_GetItem(value, i), name, &out->names[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// Runs `read` without the interpreter lock and hands its batches to Python as a stream.
template <typename Read>
PyObject* batches_stream(Read&& read) {
  Result<ChunkBatches> batches = without_gil(std::forward<Read>(read));
  if (!batches.is_ok()) return to_py_err(batches.error());
  return new_batch_stream(std::move(batches.value().schema), std::move(batches.value().batches));
}

// Every row of the store, or those visible at `snapshot_lsn`, chunk after chunk in their stored
// batches, or with runs of small batches joined (`join_small`, for a reader that gathers them
// all anyway). A store without chunks gives no batch, under the columns every row of it has.
// `columns` reads only those, in that order, from one listing of the store's chunks.
VLM_PY_FUNCTION(scan_store_stream,
                "scan_store_stream(bundle_path, kind, iri, local_name, snapshot_lsn=None, join_small=False, "
                "columns=None)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::optional<std::uint64_t> snapshot_lsn;
  bool join_small = false;
  std::optional<ColumnList> columns;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &snapshot_lsn, &join_small, &columns)) return nullptr;
  std::optional<std::vector<std::string>> names;
  if (columns.has_value()) names = std::move(columns->names);
  return batches_stream([&]() -> Result<ChunkBatches> {
    VLM_ASSIGN(const Store store, open_store_at(*kind.traits, bundle_path, iri, local_name, false));
    VLM_ASSIGN(std::optional<ChunkBatches> batches, read_store_batches(store, snapshot_lsn, join_small, names));
    if (batches.has_value()) return std::move(*batches);
    return ChunkBatches{empty_store_schema(*kind.traits), {}};
  });
}

// One chunk's rows (all, or those visible at the snapshot), every column or only `columns` in
// the order asked. The chunk is named by its place in the manifest and its file together, so
// that a chunk list taken from another store (or one created anew) is not read by mistake; the
// refusal names read_store_chunk(), the package's function over this one.
VLM_PY_FUNCTION(read_chunk_stream,
                "read_chunk_stream(bundle_path, kind, iri, local_name, index, path, columns=None, snapshot_lsn=None)") {
  std::string bundle_path;
  StoreKind kind;
  std::string iri;
  std::string local_name;
  std::uint64_t index = 0;
  std::string path;
  std::optional<ColumnList> columns;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &kind, &iri, &local_name, &index, &path, &columns, &snapshot_lsn)) return nullptr;
  Result<Store> store = without_gil([&] { return open_store_at(*kind.traits, bundle_path, iri, local_name, false); });
  if (!store.is_ok()) return to_py_err(store.error());
  const std::vector<ChunkRef>& chunks = store.value().manifest.chunks;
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
  std::optional<std::vector<std::string>> names;
  if (columns.has_value()) names = std::move(columns->names);
  return batches_stream([&] { return read_chunk_batches(store.value(), chunk, names, snapshot_lsn); });
}

PyMethodDef kScanFunctions[] = {
    VLM_PY_DEF(scan_store_stream),
    VLM_PY_DEF(read_chunk_stream),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_scan(PyObject* module) { return add_functions(module, kScanFunctions); }

}  // namespace velmora::py
