// The bundle's clock as the database layer keeps it (db/clock.h), and chunk rewrites for the
// package's deletes, updates, compaction and rollbacks (see
// core/store_rewrite.h): a listed chunk written again with rows marked deleted, a new chunk
// from batches built in Python, and the manifest swap that puts them in place.

#include <algorithm>
#include <cstdlib>

#include "ext/ext.h"
#include "velmoradb/core/store_rewrite.h"
#include "velmoradb/db/clock.h"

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

// (lsn, commits) of the clock the bundle goes by (rebuilt from its stores when the file went
// missing), or None for a bundle no transaction ever wrote.
VLM_PY_FUNCTION(read_clock, "read_clock(bundle_path)") {
  std::string bundle_path;
  if (!call.parse(&bundle_path)) return nullptr;
  Result<std::optional<db::ClockState>> clock = without_gil([&] { return db::current_clock(bundle_path); });
  if (!clock.is_ok()) return to_py_err(clock.error());
  if (!clock.value().has_value()) Py_RETURN_NONE;
  return Py_BuildValue("(NN)", new_u64(clock.value()->lsn), new_u64(clock.value()->commits));
}

// Replaces the clock file, flushed before it returns.
VLM_PY_FUNCTION(write_clock, "write_clock(bundle_path, lsn, commits)") {
  std::string bundle_path;
  std::uint64_t lsn = 0;
  std::uint64_t commits = 0;
  if (!call.parse(&bundle_path, &lsn, &commits)) return nullptr;
  const Status written = without_gil([&] { return db::write_clock(bundle_path, db::ClockState{lsn, commits}); });
  if (!written.is_ok()) return to_py_err(written.error());
  Py_RETURN_NONE;
}

PyMethodDef kVersionFunctions[] = {
    VLM_PY_DEF(read_clock),
    VLM_PY_DEF(write_clock),
    VLM_PY_DEF(write_deleted_chunk),
    VLM_PY_DEF(delete_store_rows),
    VLM_PY_DEF(write_store_chunk),
    VLM_PY_DEF(replace_store_chunks),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_versions(PyObject* module) { return add_functions(module, kVersionFunctions); }

}  // namespace velmora::py
