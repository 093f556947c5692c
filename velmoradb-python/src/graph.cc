// graph functions of the module: adjacency files, their builders and the traversals.
#include "velmoradb/core/graph.h"

#include <array>

#include "binding.h"
#include "registry.h"

namespace velmora::py {
namespace {

// Row dictionaries share one set of key objects per call instead of making each key anew.
template <std::size_t N>
class RowKeys {
 public:
  explicit RowKeys(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) keys_[i].reset(PyUnicode_InternFromString(names[i]));
  }
  bool ok() const {
    for (const PyRef& key : keys_) {
      if (!key) return false;
    }
    return true;
  }
  // A new dictionary from N values, in key order; steals every value, also on failure.
  PyObject* dict(const std::array<PyObject*, N>& values) const {
    std::array<PyRef, N> owned;
    for (std::size_t i = 0; i < N; ++i) owned[i].reset(values[i]);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
      if (!owned[i] || PyDict_SetItem(dict.get(), keys_[i].get(), owned[i].get()) != 0) return nullptr;
    }
    return dict.release();
  }

 private:
  std::array<PyRef, N> keys_;
};

PyObject* new_none() { return Py_NewRef(Py_None); }

PyObject* new_optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? new_u64(*value) : new_none();
}

PyObject* new_optional_u64_list(const std::optional<U64Span>& values) {
  return values ? new_u64_list(*values) : new_none();
}

// Rows to a list, one dictionary each made by `row_dict`.
template <typename Rows, typename RowDict>
PyObject* new_row_list(const Rows& rows, RowDict&& row_dict) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* item = row_dict(rows[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// The file as read_csr returns it; also the result of both builders (read back from disk). The
// file is mapped and checked without the interpreter lock; the lists are made with it.
PyObject* csr_file_dict(const std::string& path) {
  Result<MappedCsr> mapped = without_gil([&] { return open_csr(path); });
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  const CsrView& csr = mapped.value().view;
  if (csr.flags != 0 && !csr.eids) {
    return to_py_err(make_error(code::kCsrRead, "CSR flags indicate eids but no eid array was decoded"));
  }
  const RowKeys<6> keys({"num_vertices", "num_edges", "flags", "offsets", "neighbors", "eids"});
  if (!keys.ok()) return nullptr;
  return keys.dict({new_u64(csr.num_vertices), new_u64(csr.num_edges), new_u64(csr.flags),
                    new_u64_list(csr.offsets), new_u64_list(csr.neighbors),
                    new_optional_u64_list(csr.eids)});
}

using Builder = Result<CsrFile> (*)(U64Span, U64Span, std::uint64_t, std::optional<U64Span>);

PyObject* build_and_read(const Call& call, Builder build) {
  std::string path;
  std::uint64_t num_vertices = 0;
  {
    std::vector<std::uint64_t> src;
    std::vector<std::uint64_t> dst;
    std::optional<std::vector<std::uint64_t>> eids;
    if (!call.parse(&path, &num_vertices, &src, &dst, &eids)) return nullptr;
    Status written = without_gil([&]() -> Status {
      std::optional<U64Span> eid_span;
      if (eids) eid_span = U64Span(*eids);
      VLM_ASSIGN(CsrFile built, build(src, dst, num_vertices, eid_span));
      // The edge list is released before the record is written, the record before it is read back.
      src = {};
      dst = {};
      eids.reset();
      VLM_TRY(write_csr(path, built));
      return Status::ok();
    });
    if (!written.is_ok()) return to_py_err(written.error());
  }
  return csr_file_dict(path);
}

VLM_PY_FUNCTION(build_csr, "build_csr(path, num_vertices, src, dst, eids=None)") {
  return build_and_read(call, build_csr_arrays);
}

VLM_PY_FUNCTION(build_csc, "build_csc(path, num_vertices, src, dst, eids=None)") {
  return build_and_read(call, build_csc_arrays);
}

VLM_PY_FUNCTION(read_csr, "read_csr(path)") {
  std::string path;
  if (!call.parse(&path)) return nullptr;
  return csr_file_dict(path);
}

VLM_PY_FUNCTION(csr_neighbors, "csr_neighbors(path, vertex)") {
  std::string path;
  std::uint64_t vertex = 0;
  if (!call.parse(&path, &vertex)) return nullptr;
  Result<CsrNeighbors> run = without_gil([&]() -> Result<CsrNeighbors> {
    VLM_ASSIGN(MappedCsr mapped, open_csr(path));
    return csr_neighbors_of(mapped.view, vertex);
  });
  if (!run.is_ok()) return to_py_err(run.error());
  const RowKeys<3> keys({"vertex", "neighbors", "eids"});
  if (!keys.ok()) return nullptr;
  const CsrNeighbors& result = run.value();
  return keys.dict({new_u64(result.vertex), new_u64_list(result.neighbors),
                    result.eids ? new_u64_list(*result.eids) : new_none()});
}

VLM_PY_FUNCTION(csr_k_hop_rows, "csr_k_hop_rows(path, seeds, min_depth, max_depth)") {
  std::string path;
  std::vector<std::uint64_t> seeds;
  std::uint32_t min_depth = 0;
  std::uint32_t max_depth = 0;
  if (!call.parse(&path, &seeds, &min_depth, &max_depth)) return nullptr;
  Result<std::vector<KHopRow>> rows = without_gil([&]() -> Result<std::vector<KHopRow>> {
    VLM_ASSIGN(MappedCsr mapped, open_csr(path));
    return csr_k_hop(mapped.view, seeds, min_depth, max_depth);
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  const RowKeys<5> keys({"seed", "node", "depth", "path_nodes", "path_eids"});
  if (!keys.ok()) return nullptr;
  return new_row_list(rows.value(), [&](const KHopRow& row) {
    return keys.dict({new_u64(row.seed), new_u64(row.node), new_u64(row.depth),
                      new_u64_list(row.path.nodes), new_u64_list(row.path.eids)});
  });
}

VLM_PY_FUNCTION(csr_shortest_path_row, "csr_shortest_path_row(path, source, target, max_depth)") {
  std::string path;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint32_t max_depth = 0;
  if (!call.parse(&path, &source, &target, &max_depth)) return nullptr;
  Result<std::optional<GraphPath>> found = without_gil([&]() -> Result<std::optional<GraphPath>> {
    VLM_ASSIGN(MappedCsr mapped, open_csr(path));
    return csr_shortest_path(mapped.view, source, target, max_depth);
  });
  if (!found.is_ok()) return to_py_err(found.error());
  if (!found.value()) return new_none();
  const RowKeys<2> keys({"nodes", "eids"});
  if (!keys.ok()) return nullptr;
  return keys.dict({new_u64_list(found.value()->nodes), new_u64_list(found.value()->eids)});
}

VLM_PY_FUNCTION(csr_typed_neighbors, "csr_typed_neighbors(path, edge_type, vertex)") {
  std::string path;
  std::string edge_type;
  std::uint64_t vertex = 0;
  if (!call.parse(&path, &edge_type, &vertex)) return nullptr;
  // The rows borrow their label from the adjacency, which stays here until they are converted.
  std::optional<TypedAdjacency> adjacency;
  Result<std::vector<TypedNeighbor>> rows = without_gil([&]() -> Result<std::vector<TypedNeighbor>> {
    VLM_ASSIGN(MappedCsr mapped, open_csr(path));
    adjacency.emplace(typed_adjacency(std::move(edge_type), mapped.view));
    return typed_neighbors(*adjacency, vertex);
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  const RowKeys<3> keys({"edge_type", "dst", "eid"});
  // Every row carries the same label: one str object serves them all.
  PyRef label(new_text(adjacency->edge_type));
  if (!keys.ok() || !label) return nullptr;
  return new_row_list(rows.value(), [&](const TypedNeighbor& row) {
    return keys.dict({Py_NewRef(label.get()), new_u64(row.dst), new_optional_u64(row.eid)});
  });
}

VLM_PY_FUNCTION(csr_neighbor_sample_rows, "csr_neighbor_sample_rows(path, seeds, fanout=None, replace=False)") {
  std::string path;
  std::vector<std::uint64_t> seeds;
  std::optional<std::uint64_t> fanout;
  bool replace = false;
  if (!call.parse(&path, &seeds, &fanout, &replace)) return nullptr;
  Result<std::vector<SampleRow>> rows = without_gil([&]() -> Result<std::vector<SampleRow>> {
    VLM_ASSIGN(MappedCsr mapped, open_csr(path));
    return csr_neighbor_sample(mapped.view, seeds, fanout, replace);
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  const RowKeys<3> keys({"src", "dst", "eid"});
  if (!keys.ok()) return nullptr;
  return new_row_list(rows.value(), [&](const SampleRow& row) {
    return keys.dict({new_u64(row.src), new_u64(row.dst), new_optional_u64(row.eid)});
  });
}

VLM_PY_FUNCTION(hnsw_boundary, "hnsw_boundary(index_name, vector_column)") {
  std::string index_name;
  std::string vector_column;
  if (!call.parse(&index_name, &vector_column)) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : hnsw_manifest_boundary(index_name, vector_column)) {
    if (!dict_put(dict.get(), key.c_str(), new_text(value))) return nullptr;
  }
  return dict.release();
}

PyMethodDef kGraphFunctions[] = {
    VLM_PY_DEF(build_csr),
    VLM_PY_DEF(build_csc),
    VLM_PY_DEF(read_csr),
    VLM_PY_DEF(csr_neighbors),
    VLM_PY_DEF(csr_k_hop_rows),
    VLM_PY_DEF(csr_shortest_path_row),
    VLM_PY_DEF(csr_typed_neighbors),
    VLM_PY_DEF(csr_neighbor_sample_rows),
    VLM_PY_DEF(hnsw_boundary),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_graph(PyObject* module) { return add_functions(module, kGraphFunctions); }

}  // namespace velmora::py
