// The register function of every file of the package's second extension module.
#pragma once

#include "binding.h"
#include "store_results.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/storage.h"

namespace velmora::py {

// A store kind named from Python, "node" or "edge", as the traits of that kind.
struct StoreKind {
  const StoreTraits* traits = nullptr;
};
bool convert(PyObject* value, ArgName name, StoreKind* out);

// How an edge append names its endpoints, from a tuple (src node store or None, dst node store
// or None, by_key).
struct EndpointOptions {
  std::optional<std::string> src_store;
  std::optional<std::string> dst_store;
  bool by_key = false;
};
bool convert(PyObject* value, ArgName name, EndpointOptions* out);

struct CheckedAppendOptions {
  std::string bundle_path;
  std::uint64_t created_lsn = 0;
  std::optional<std::string_view> token;
  EndpointOptions endpoints;
  AppendCheck guard;  // runs under the store's lock before the append's own checks; may be empty
};

// The package's append of batches already checked as outside input: keys unique among live
// rows, edge endpoints live nodes of the declared classes or given by key and resolved (keys.cc).
Result<AppendResult> checked_append_batches(Store& store, const CheckedAppendOptions& options,
                                            const IpcBatchInput& input);
// The StoreHandle type: one store of a bundle, resolved once (handle.cc).
bool register_store_handle(PyObject* module);

// Mapped adjacency files: the CsrMapping type and the functions that open or build one.
bool register_mapped_graph(PyObject* module);
// Store operations the engine's module does not offer from Python.
bool register_store_extras(PyObject* module);
// A store's chunk list.
bool register_chunks(PyObject* module);
#ifdef VELMORA_IO_FAULTS
// The fault injector's test hooks, kept out of __all__.
bool register_io_faults(PyObject* module);
#endif
// Files the package writes, through the engine's atomic temporary-file path.
bool register_files(PyObject* module);
// Keys, rows by identifier, checked appends and column projection (keys.cc).
bool register_keys(PyObject* module);
// Queries in the language, with results as Arrow C streams.
bool register_query(PyObject* module);
// A PyCapsule "arrow_array_stream" (the Arrow PyCapsule protocol) over `batches`, which carries
// `schema` even when there is no batch; nullptr with an exception set on failure.
PyObject* new_batch_stream(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> batches);
// Chunk rewrites behind deletes, updates and compaction.
bool register_versions(PyObject* module);
// A store's or one chunk's rows as Arrow C streams over the mapped chunk files (scan.cc).
bool register_scan(PyObject* module);

}  // namespace velmora::py
