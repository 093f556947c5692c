// Mapped adjacency files for velmoradb.Graph. A CsrMapping owns one guarded file mapping,
// checked once when it is made (magic, checksum, array lengths, every run and neighbour id),
// and exports the mapped bytes read-only through the buffer protocol, so numpy views read the
// arrays in place. Every view holds a reference to its exporter: the file stays mapped until
// the last view and the last CsrMapping reference are gone, whatever the Graph did meanwhile.
// Traversals run on the mapping without the interpreter lock and give the same rows as the
// engine's per-path functions; when another process shrinks the file under them, the mapping
// reads as zeros and they answer "CSR file changed while mapped" instead of what they read.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "ext/ext.h"
#include "velmoradb/algo/registry.h"
#include "graph_rows.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/store_edges.h"
#include "velmoradb/core/store_graph.h"

namespace velmora::py {
namespace {

struct CsrMappingObject {
  PyObject_HEAD
  MappedCsr* mapped;
  std::string* path;
};

PyObject* g_csr_mapping_type = nullptr;

CsrMappingObject* as_mapping(PyObject* self) { return reinterpret_cast<CsrMappingObject*>(self); }
const CsrView& view_of(PyObject* self) { return as_mapping(self)->mapped->view; }

// Runs `read` over the mapping without the interpreter lock. Once any read of the mapping
// found the file shrunk, the answer is that error, not what was read (zeros).
template <typename Read>
auto read_mapping(PyObject* self, Read&& read) -> decltype(read()) {
  auto result = without_gil(std::forward<Read>(read));
  const CsrMappingObject* mapping = as_mapping(self);
  Status unchanged = check_csr_unchanged(*mapping->mapped, *mapping->path);
  if (!unchanged.is_ok()) return std::move(unchanged).error();
  return result;
}

// Takes over `mapped`; nullptr with an exception set on failure.
PyObject* new_csr_mapping(MappedCsr mapped, const std::string& path) {
  auto owned = std::make_unique<MappedCsr>(std::move(mapped));
  auto owned_path = std::make_unique<std::string>(path);
  PyObject* object = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(g_csr_mapping_type), 0);
  if (object == nullptr) return nullptr;
  as_mapping(object)->mapped = owned.release();
  as_mapping(object)->path = owned_path.release();
  return object;
}

void csr_mapping_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_mapping(self)->mapped;  // unmaps the file
  delete as_mapping(self)->path;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

int csr_mapping_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "an adjacency file is mapped read-only");
    view->obj = nullptr;
    return -1;
  }
  const std::span<const std::uint8_t> bytes = as_mapping(self)->mapped->mapping.bytes();
  return PyBuffer_FillInfo(view, self, const_cast<std::uint8_t*>(bytes.data()),
                           static_cast<Py_ssize_t>(bytes.size()), 1, flags);
}


// A one-dimensional, contiguous, writable buffer of 64-bit integers (a numpy int64 or uint64
// array) that the engine fills.
class U64Output {
 public:
  U64Output() = default;
  U64Output(const U64Output&) = delete;
  U64Output& operator=(const U64Output&) = delete;
  ~U64Output() {
    if (has_view_ && !python_unreachable()) PyBuffer_Release(&view_);
  }

  bool convert(PyObject* value, ArgName name) {
    if (PyObject_GetBuffer(value, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) return false;
    has_view_ = true;
    const char* format = view_.format == nullptr ? "" : view_.format;
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    if (view_.ndim != 1 || view_.itemsize != 8 || std::strlen(format) != 1 || std::strchr("qQlL", *format) == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a writable array of 64-bit integers",
                   name.function, name.argument);
      return false;
    }
    return true;
  }
  std::uint64_t* data() const { return static_cast<std::uint64_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len / 8); }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
};

bool convert(PyObject* value, ArgName name, U64Output* out) { return out->convert(value, name); }

// Bytes of a fresh bytes object holding `values` as they lie in memory.
template <typename T>
PyObject* new_raw_bytes(const std::vector<T>& values) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                   static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// List offsets for Arrow: 32-bit while the last fits (a list column), else 64-bit (a large list).
PyObject* new_list_offsets(const std::vector<std::int64_t>& offsets) {
  if (offsets.back() > std::numeric_limits<std::int32_t>::max()) return new_raw_bytes(offsets);
  return new_raw_bytes(std::vector<std::int32_t>(offsets.begin(), offsets.end()));
}

// --- module functions ------------------------------------------------------------------------

VLM_PY_FUNCTION(open_csr, "open_csr(path)") {
  std::string path;
  if (!call.parse(&path)) return nullptr;
  // Mapping and checksumming a large file takes a while: other threads run meanwhile.
  Result<MappedCsr> mapped = without_gil([&] { return open_csr(path); });
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  return new_csr_mapping(std::move(mapped).value(), path);
}

// The adjacency file an edge store keeps for its current state (core/store_graph.h), mapped.
VLM_PY_FUNCTION(open_store_graph, "open_store_graph(bundle_path, property_iri, local_name, out=True)") {
  std::string bundle_path;
  std::string property_iri;
  std::string local_name;
  bool out = true;
  if (!call.parse(&bundle_path, &property_iri, &local_name, &out)) return nullptr;
  std::string path;
  Result<MappedCsr> mapped = without_gil([&]() -> Result<MappedCsr> {
    // A writer of a newer state removes older files: one that vanished between being found and
    // being mapped is made again from the manifest as it is now.
    for (int attempt = 0;; ++attempt) {
      VLM_ASSIGN(const Store store, open_store_at(kEdgeStoreTraits, bundle_path, property_iri, local_name, false));
      VLM_ASSIGN(path, store_graph_file(store, out));
      Result<MappedCsr> opened = open_csr(path);
      if (opened.is_ok() || attempt == 2 || is_file(path)) return opened;
    }
  });
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  return new_csr_mapping(std::move(mapped).value(), path);
}

VLM_PY_FUNCTION(build_adjacency, "build_adjacency(path, num_vertices, src, dst, eids=None, csc=False)") {
  std::string path;
  std::uint64_t num_vertices = 0;
  U64Input src;
  U64Input dst;
  U64Input eids;
  bool csc = false;
  if (!call.parse(&path, &num_vertices, &src, &dst, &eids, &csc)) return nullptr;
  std::optional<U64Span> eid_span;
  if (eids.present()) eid_span = eids.span();
  Result<MappedCsr> mapped = without_gil([&]() -> Result<MappedCsr> {
    // The built record is dropped once written; the file is then mapped and checked like any
    // file opened later.
    {
      // Offsets are 8 bytes a vertex: a bound out of all proportion to the edges is refused
      // before it is allocated.
      VLM_TRY(check_adjacency_vertices(num_vertices, src.span().size()));
      VLM_ASSIGN(CsrFile built, csc ? build_csc_arrays(src.span(), dst.span(), num_vertices, eid_span)
                                    : build_csr_arrays(src.span(), dst.span(), num_vertices, eid_span));
      VLM_TRY(write_csr(path, built));
    }
    return open_csr(path);
  });
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  return new_csr_mapping(std::move(mapped).value(), path);
}

// An adjacency file built from an edge store's stored columns (core/store_edges.h), then mapped:
// no edge crosses to Python.
VLM_PY_FUNCTION(build_store_adjacency,
                "build_store_adjacency(bundle_path, property_iri, local_name, path, num_vertices=None, csc=False, "
                "with_eids=True, snapshot_lsn=None)") {
  std::string bundle_path;
  std::string property_iri;
  std::string local_name;
  std::string path;
  std::optional<std::uint64_t> num_vertices;
  bool csc = false;
  bool with_eids = true;
  std::optional<std::uint64_t> snapshot_lsn;
  if (!call.parse(&bundle_path, &property_iri, &local_name, &path, &num_vertices, &csc, &with_eids, &snapshot_lsn)) {
    return nullptr;
  }
  Result<MappedCsr> mapped = without_gil([&]() -> Result<MappedCsr> {
    {
      VLM_ASSIGN(const Store store, open_store_at(kEdgeStoreTraits, bundle_path, property_iri, local_name, false));
      VLM_ASSIGN(CsrFile built, store_edges_to_csr(store, {snapshot_lsn, num_vertices, csc, with_eids}));
      VLM_TRY(write_csr(path, built));
    }
    return open_csr(path);
  });
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  return new_csr_mapping(std::move(mapped).value(), path);
}

// --- CsrMapping methods and attributes ---------------------------------------------------------

PyObject* k_hop(PyObject* self, const Call& call, bool as_columns) {
  U64Input seeds;
  std::uint32_t min_depth = 0;
  std::uint32_t max_depth = 0;
  if (!call.parse(&seeds, &min_depth, &max_depth)) return nullptr;
  const CsrView& csr = view_of(self);
  Result<std::vector<KHopRow>> rows = read_mapping(self, [&] { return csr_k_hop(csr, seeds.span(), min_depth, max_depth); });
  if (!rows.is_ok()) return to_py_err(rows.error());
  if (!as_columns) return k_hop_rows_to_list(rows.value());

  // Columns for an Arrow table: seeds, nodes and depths, then each path as list offsets into
  // one flat array of nodes and one of edge ids.
  const std::vector<KHopRow>& found = rows.value();
  std::vector<std::uint64_t> seed_column(found.size());
  std::vector<std::uint64_t> node_column(found.size());
  std::vector<std::uint32_t> depth_column(found.size());
  std::vector<std::int64_t> node_offsets(found.size() + 1, 0);
  std::vector<std::int64_t> eid_offsets(found.size() + 1, 0);
  std::vector<std::uint64_t> path_nodes;
  std::vector<std::uint64_t> path_eids;
  {
    GilRelease released;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const KHopRow& row = found[i];
      seed_column[i] = row.seed;
      node_column[i] = row.node;
      depth_column[i] = row.depth;
      path_nodes.insert(path_nodes.end(), row.path.nodes.begin(), row.path.nodes.end());
      path_eids.insert(path_eids.end(), row.path.eids.begin(), row.path.eids.end());
      node_offsets[i + 1] = static_cast<std::int64_t>(path_nodes.size());
      eid_offsets[i + 1] = static_cast<std::int64_t>(path_eids.size());
    }
  }
  return Py_BuildValue("(NNNNNNN)", new_raw_bytes(seed_column), new_raw_bytes(node_column),
                       new_raw_bytes(depth_column), new_list_offsets(node_offsets), new_raw_bytes(path_nodes),
                       new_list_offsets(eid_offsets), new_raw_bytes(path_eids));
}

VLM_PY_METHOD(k_hop_rows, "k_hop_rows($self, seeds, min_depth, max_depth)") { return k_hop(self, call, false); }

VLM_PY_METHOD(k_hop_columns, "k_hop_columns($self, seeds, min_depth, max_depth)") {
  return k_hop(self, call, true);
}

VLM_PY_METHOD(shortest_path, "shortest_path($self, source, target, max_depth)") {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint32_t max_depth = 0;
  if (!call.parse(&source, &target, &max_depth)) return nullptr;
  const CsrView& csr = view_of(self);
  Result<std::optional<GraphPath>> found =
      read_mapping(self, [&] { return csr_shortest_path(csr, source, target, max_depth); });
  if (!found.is_ok()) return to_py_err(found.error());
  return graph_path_to_dict(found.value());
}

VLM_PY_METHOD(typed_neighbors, "typed_neighbors($self, edge_type, vertex)") {
  std::string edge_type;
  std::uint64_t vertex = 0;
  if (!call.parse(&edge_type, &vertex)) return nullptr;
  const TypedAdjacency adjacency = typed_adjacency(std::move(edge_type), view_of(self));
  Result<std::vector<TypedNeighbor>> rows = read_mapping(self, [&] { return velmora::typed_neighbors(adjacency, vertex); });
  if (!rows.is_ok()) return to_py_err(rows.error());
  return typed_neighbors_to_list(adjacency.edge_type, rows.value());
}

VLM_PY_METHOD(neighbor_sample_rows, "neighbor_sample_rows($self, seeds, fanout=None, replace=False)") {
  U64Input seeds;
  std::optional<std::uint64_t> fanout;
  bool replace = false;
  if (!call.parse(&seeds, &fanout, &replace)) return nullptr;
  const CsrView& csr = view_of(self);
  Result<std::vector<SampleRow>> rows =
      read_mapping(self, [&] { return csr_neighbor_sample(csr, seeds.span(), fanout, replace); });
  if (!rows.is_ok()) return to_py_err(rows.error());
  return sample_rows_to_list(rows.value());
}

// The bounds of one vertex's run in the mapped arrays, as (begin, end), after the engine's checks
// of the vertex and the run: the package slices its views of the arrays with them.
VLM_PY_METHOD(run, "run($self, vertex)") {
  std::uint64_t vertex = 0;
  if (!call.parse(&vertex)) return nullptr;
  const CsrView& csr = view_of(self);
  // One run: a check short enough to keep the interpreter lock for.
  Result<CsrRun> run = csr_run_of(csr, vertex);
  const Status unchanged = check_csr_unchanged(*as_mapping(self)->mapped, *as_mapping(self)->path);
  if (!unchanged.is_ok()) return to_py_err(unchanged.error());
  if (!run.is_ok()) return to_py_err(run.error());
  return Py_BuildValue("(NN)", new_u64(run.value().begin), new_u64(run.value().end));
}

// Offsets and neighbours copied into arrays of the caller's, then checked as open_csr checks
// the file: the copy is a valid graph even when the file was rewritten under the mapping.
VLM_PY_METHOD(copy_arrays, "copy_arrays($self, offsets, targets)") {
  U64Output offsets;
  U64Output targets;
  if (!call.parse(&offsets, &targets)) return nullptr;
  const CsrView& csr = view_of(self);
  if (offsets.size() != csr.offsets.size() || targets.size() != csr.neighbors.size()) {
    PyErr_SetString(PyExc_ValueError, "copy_arrays() needs num_vertices + 1 offsets and num_edges targets");
    return nullptr;
  }
  const Status copied = read_mapping(self, [&]() -> Status {
    std::copy(csr.offsets.begin(), csr.offsets.end(), offsets.data());
    std::copy(csr.neighbors.begin(), csr.neighbors.end(), targets.data());
    CsrView copy = csr;
    copy.offsets = U64Span(offsets.data(), offsets.size());
    copy.neighbors = U64Span(targets.data(), targets.size());
    return check_csr_runs(copy);
  });
  if (!copied.is_ok()) return to_py_err(copied.error());
  return new_none();
}

// Raises "CSR file changed while mapped" once a read of the mapping found the file shrunk; the
// Python side calls it after reading the mapped arrays itself.
PyObject* check_unchanged(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const CsrMappingObject* mapping = as_mapping(self);
    const Status unchanged = check_csr_unchanged(*mapping->mapped, *mapping->path);
    if (!unchanged.is_ok()) return to_py_err(unchanged.error());
    return new_none();
  });
}

PyObject* get_path(PyObject* self, void*) { return new_text(*as_mapping(self)->path); }
PyObject* get_num_vertices(PyObject* self, void*) { return new_u64(view_of(self).num_vertices); }
PyObject* get_num_edges(PyObject* self, void*) { return new_u64(view_of(self).num_edges); }
PyObject* get_flags(PyObject* self, void*) { return new_u64(view_of(self).flags); }

// Byte positions of offsets, neighbours and edge ids (None when absent) in the exported buffer.
PyObject* get_array_positions(PyObject* self, void*) {
  const CsrMappingObject* mapping = as_mapping(self);
  const std::uint8_t* base = mapping->mapped->mapping.bytes().data();
  const CsrView& csr = mapping->mapped->view;
  auto position = [&](U64Span array) {
    return new_u64(static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(array.data()) - base));
  };
  PyObject* eids = csr.eids ? position(*csr.eids) : new_none();
  return Py_BuildValue("(NNN)", position(csr.offsets), position(csr.neighbors), eids);
}

template <PyObject* (*Impl)(PyObject*, void*)>
PyObject* guarded_getter(PyObject* self, void* closure) {
  return guarded([&]() -> PyObject* { return Impl(self, closure); });
}

// An algorithm over the mapped file: vertex v's run holds the far ends of its edges; `weights`
// (float64, one per edge in run order) weighs them.
VLM_PY_METHOD(run_algorithm, "run_algorithm($self, name, params_json, weights=None, directed=True, threads=None)") {
  PyObject* mapping = self;
  std::string name;
  std::string params_json;
  F64Input weights;
  bool directed = true;
  std::optional<std::uint32_t> threads;
  if (!call.parse(&name, &params_json, &weights, &directed, &threads)) return nullptr;
  const CsrView& csr = view_of(mapping);
  PyObject* stream = algorithm_stream(threads, [&](algo::RunControl& control) -> Result<BatchPtr> {
    const algo::AlgorithmInfo* algorithm = algo::find_algorithm(name);
    if (algorithm == nullptr) return algo::unknown_algorithm(name);
    VLM_ASSIGN(algo::AlgoParams params, algo::parse_algo_params(params_json));
    for (const std::string_view key : {"edges", "weight"}) {
      if (params.contains(key)) {
        return make_error(algo::code::kAlgorithm, "a Graph's algorithms take no " + std::string(key) +
                                                      " (the graph is the file; pass weights as an array)");
      }
    }
    if (weights.present() && weights.span().size() != csr.num_edges) {
      return make_error(algo::code::kAlgorithm, "weights must hold one value per edge: " +
                                                    std::to_string(csr.num_edges) + ", not " +
                                                    std::to_string(weights.span().size()));
    }
    VLM_TRY(check_csr_runs(csr));
    VLM_ASSIGN(algo::AlgoGraph graph, algo::build_algo_graph_from_runs(csr.num_vertices, csr.offsets, csr.neighbors,
                                                                       weights.span(), directed, control));
    return algo::run_algorithm(*algorithm, graph, params, control);
  });
  if (stream == nullptr) return nullptr;
  const CsrMappingObject* object = as_mapping(mapping);
  Status unchanged = check_csr_unchanged(*object->mapped, *object->path);
  if (!unchanged.is_ok()) {
    Py_DECREF(stream);
    return to_py_err(std::move(unchanged).error());
  }
  return stream;
}

PyMethodDef kCsrMappingMethods[] = {
    VLM_PY_DEF(run_algorithm),
    VLM_PY_DEF(k_hop_rows),
    VLM_PY_DEF(k_hop_columns),
    VLM_PY_DEF(shortest_path),
    VLM_PY_DEF(typed_neighbors),
    VLM_PY_DEF(neighbor_sample_rows),
    VLM_PY_DEF(copy_arrays),
    VLM_PY_DEF(run),
    {"check_unchanged", check_unchanged, METH_NOARGS, "check_unchanged($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCsrMappingGetters[] = {
    {"path", guarded_getter<get_path>, nullptr, nullptr, nullptr},
    {"num_vertices", guarded_getter<get_num_vertices>, nullptr, nullptr, nullptr},
    {"num_edges", guarded_getter<get_num_edges>, nullptr, nullptr, nullptr},
    {"flags", guarded_getter<get_flags>, nullptr, nullptr, nullptr},
    {"array_positions", guarded_getter<get_array_positions>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kCsrMappingSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(csr_mapping_dealloc)},
    {Py_tp_methods, kCsrMappingMethods},
    {Py_tp_getset, kCsrMappingGetters},
    {Py_bf_getbuffer, reinterpret_cast<void*>(csr_mapping_getbuffer)},
    {0, nullptr},
};

PyType_Spec kCsrMappingSpec = {
    "velmoradb._velmoradb_ext.CsrMapping",
    sizeof(CsrMappingObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kCsrMappingSlots,
};

PyMethodDef kMappedGraphFunctions[] = {
    VLM_PY_DEF(open_csr),
    VLM_PY_DEF(build_adjacency),
    VLM_PY_DEF(build_store_adjacency),
    VLM_PY_DEF(open_store_graph),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_mapped_graph(PyObject* module) {
  if (g_csr_mapping_type == nullptr) {
    g_csr_mapping_type = PyType_FromSpec(&kCsrMappingSpec);
    if (g_csr_mapping_type == nullptr) return false;
  }
  Py_INCREF(g_csr_mapping_type);
  return add_object(module, "CsrMapping", g_csr_mapping_type) && add_functions(module, kMappedGraphFunctions);
}

}  // namespace velmora::py
