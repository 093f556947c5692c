// graph functions of the module: adjacency files, their builders and the traversals.
#include "velmoradb/core/graph.h"

#include "binding.h"
#include "graph_rows.h"
#include "registry.h"

namespace velmora::py {
namespace {

PyObject* new_optional_u64_list(const std::optional<U64Span>& values) {
  return values ? new_u64_list(*values) : new_none();
}

// The file as read_csr returns it; also the result of both builders (read back from disk). The
// file is read and checked without the interpreter lock; the lists are made with it.
PyObject* csr_file_dict(const std::string& path) {
  Result<CsrFile> read = without_gil([&] { return read_csr(path); });
  if (!read.is_ok()) return to_py_err(read.error());
  const CsrView csr(read.value());
  if (csr.flags != 0 && !csr.eids) {
    return to_py_err(make_error(code::kCsrRead, "CSR flags indicate eids but no eid array was decoded"));
  }
  const RowKeys<6> keys({"num_vertices", "num_edges", "flags", "offsets", "neighbors", "eids"});
  if (!keys.ok()) return nullptr;
  return keys.dict({new_u64(csr.num_vertices), new_u64(csr.num_edges), new_u64(csr.flags),
                    new_u64_list(csr.offsets), new_u64_list(csr.neighbors),
                    new_optional_u64_list(csr.eids)});
}

// Runs `traverse` over the file mapped for this call. The traversals copy only the rows they
// return, so the file is mapped rather than read; once a read of the mapping found the file
// shrunk under it (another process truncated it), the answer is that error, not what was read.
template <typename Traverse>
auto over_mapped_file(const std::string& path, Traverse&& traverse) -> decltype(traverse(CsrView())) {
  VLM_ASSIGN(const MappedCsr mapped, map_csr(path));
  auto result = traverse(mapped.view);
  VLM_TRY(check_csr_unchanged(mapped, path));
  return result;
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
  Result<CsrNeighbors> run = without_gil([&] {
    return over_mapped_file(path, [&](const CsrView& csr) { return csr_neighbors_of(csr, vertex); });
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
  Result<std::vector<KHopRow>> rows = without_gil([&] {
    return over_mapped_file(path, [&](const CsrView& csr) { return csr_k_hop(csr, seeds, min_depth, max_depth); });
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  return k_hop_rows_to_list(rows.value());
}

VLM_PY_FUNCTION(csr_shortest_path_row, "csr_shortest_path_row(path, source, target, max_depth)") {
  std::string path;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint32_t max_depth = 0;
  if (!call.parse(&path, &source, &target, &max_depth)) return nullptr;
  Result<std::optional<GraphPath>> found = without_gil([&] {
    return over_mapped_file(path,
                            [&](const CsrView& csr) { return csr_shortest_path(csr, source, target, max_depth); });
  });
  if (!found.is_ok()) return to_py_err(found.error());
  return graph_path_to_dict(found.value());
}

VLM_PY_FUNCTION(csr_typed_neighbors, "csr_typed_neighbors(path, edge_type, vertex)") {
  std::string path;
  std::string edge_type;
  std::uint64_t vertex = 0;
  if (!call.parse(&path, &edge_type, &vertex)) return nullptr;
  // The rows borrow their label from the adjacency, which stays here until they are converted.
  std::optional<TypedAdjacency> adjacency;
  Result<std::vector<TypedNeighbor>> rows = without_gil([&] {
    return over_mapped_file(path, [&](const CsrView& csr) {
      adjacency.emplace(typed_adjacency(std::move(edge_type), csr));
      return typed_neighbors(*adjacency, vertex);
    });
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  return typed_neighbors_to_list(adjacency->edge_type, rows.value());
}

VLM_PY_FUNCTION(csr_neighbor_sample_rows, "csr_neighbor_sample_rows(path, seeds, fanout=None, replace=False)") {
  std::string path;
  std::vector<std::uint64_t> seeds;
  std::optional<std::uint64_t> fanout;
  bool replace = false;
  if (!call.parse(&path, &seeds, &fanout, &replace)) return nullptr;
  Result<std::vector<SampleRow>> rows = without_gil([&] {
    return over_mapped_file(path, [&](const CsrView& csr) { return csr_neighbor_sample(csr, seeds, fanout, replace); });
  });
  if (!rows.is_ok()) return to_py_err(rows.error());
  return sample_rows_to_list(rows.value());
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
