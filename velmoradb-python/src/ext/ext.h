// The register function of every file of the package's second extension module.
#pragma once

#include "binding.h"
#include "store_results.h"
#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/storage.h"
#include "velmoradb/algo/algo_graph.h"

#include <functional>
#include <span>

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
// Graph algorithms over a bundle's edge stores, and their catalogue (algorithms.cc).
bool register_algorithms(PyObject* module);

// A one-dimensional contiguous buffer of float64 (a numpy float64 array), read in place.
class F64Input {
 public:
  F64Input() = default;
  F64Input(const F64Input&) = delete;
  F64Input& operator=(const F64Input&) = delete;
  ~F64Input();
  bool convert(PyObject* value, ArgName name);
  std::span<const double> span() const { return span_; }
  bool present() const { return has_view_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  std::span<const double> span_;
};
inline bool convert(PyObject* value, ArgName name, F64Input* out) { return out->convert(value, name); }

// Runs `body` without the interpreter lock on `threads` worker threads (None: the cores
// available), stopping it when a signal handler raises (Ctrl-C), and hands its batch to Python as
// an Arrow C stream capsule.
PyObject* algorithm_stream(std::optional<std::uint32_t> threads,
                           const std::function<Result<BatchPtr>(algo::RunControl&)>& body);

}  // namespace velmora::py
