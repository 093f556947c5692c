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

// The file as read_csr returns it; also the result of both builders (read back from disk).
PyObject* csr_file_dict(const std::string& path) {
  Result<MappedCsr> mapped = open_csr(path);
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

PyObject* build_and_read(PyObject* args, PyObject* kwargs, const char* format, const char* function,
                         Builder build) {
  static const char* kwlist[] = {"path", "num_vertices", "src", "dst", "eids", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* num_vertices_arg = nullptr;
  PyObject* src_arg = nullptr;
  PyObject* dst_arg = nullptr;
  PyObject* eids_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &path_arg,
                                   &num_vertices_arg, &src_arg, &dst_arg, &eids_arg)) {
    return nullptr;
  }
  std::string path;
  std::uint64_t num_vertices = 0;
  {
    std::vector<std::uint64_t> src;
    std::vector<std::uint64_t> dst;
    std::optional<std::vector<std::uint64_t>> eids;
    if (!to_text(path_arg, {function, "path"}, &path) ||
        !to_u64(num_vertices_arg, {function, "num_vertices"}, &num_vertices) ||
        !to_u64_list(src_arg, {function, "src"}, &src) ||
        !to_u64_list(dst_arg, {function, "dst"}, &dst) ||
        !to_optional_u64_list(eids_arg, {function, "eids"}, &eids)) {
      return nullptr;
    }
    std::optional<U64Span> eid_span;
    if (eids) eid_span = U64Span(*eids);
    // The edge list and the built record are released before the file is read back.
    Result<CsrFile> built = build(src, dst, num_vertices, eid_span);
    if (!built.is_ok()) return to_py_err(built.error());
    src = {};
    dst = {};
    eids.reset();
    Result<std::string> written = write_csr(path, built.value());
    if (!written.is_ok()) return to_py_err(written.error());
  }
  return csr_file_dict(path);
}

PyObject* build_csr_impl(PyObject* args, PyObject* kwargs) {
  return build_and_read(args, kwargs, "OOOO|O:build_csr", "build_csr", build_csr_arrays);
}

PyObject* build_csc_impl(PyObject* args, PyObject* kwargs) {
  return build_and_read(args, kwargs, "OOOO|O:build_csc", "build_csc", build_csc_arrays);
}

PyObject* read_csr_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:read_csr", const_cast<char**>(kwlist), &path_arg)) {
    return nullptr;
  }
  std::string path;
  if (!to_text(path_arg, {"read_csr", "path"}, &path)) return nullptr;
  return csr_file_dict(path);
}

PyObject* csr_neighbors_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "vertex", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* vertex_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:csr_neighbors", const_cast<char**>(kwlist),
                                   &path_arg, &vertex_arg)) {
    return nullptr;
  }
  std::string path;
  std::uint64_t vertex = 0;
  if (!to_text(path_arg, {"csr_neighbors", "path"}, &path) ||
      !to_u64(vertex_arg, {"csr_neighbors", "vertex"}, &vertex)) {
    return nullptr;
  }
  Result<MappedCsr> mapped = open_csr(path);
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  Result<CsrNeighbors> run = csr_neighbors_of(mapped.value().view, vertex);
  if (!run.is_ok()) return to_py_err(run.error());
  const RowKeys<3> keys({"vertex", "neighbors", "eids"});
  if (!keys.ok()) return nullptr;
  const CsrNeighbors& result = run.value();
  return keys.dict({new_u64(result.vertex), new_u64_list(result.neighbors),
                    result.eids ? new_u64_list(*result.eids) : new_none()});
}

PyObject* csr_k_hop_rows_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "seeds", "min_depth", "max_depth", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* seeds_arg = nullptr;
  PyObject* min_depth_arg = nullptr;
  PyObject* max_depth_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:csr_k_hop_rows", const_cast<char**>(kwlist),
                                   &path_arg, &seeds_arg, &min_depth_arg, &max_depth_arg)) {
    return nullptr;
  }
  constexpr const char* kName = "csr_k_hop_rows";
  std::string path;
  std::vector<std::uint64_t> seeds;
  std::uint32_t min_depth = 0;
  std::uint32_t max_depth = 0;
  if (!to_text(path_arg, {kName, "path"}, &path) || !to_u64_list(seeds_arg, {kName, "seeds"}, &seeds) ||
      !to_u32(min_depth_arg, {kName, "min_depth"}, &min_depth) ||
      !to_u32(max_depth_arg, {kName, "max_depth"}, &max_depth)) {
    return nullptr;
  }
  Result<MappedCsr> mapped = open_csr(path);
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  Result<std::vector<KHopRow>> rows = csr_k_hop(mapped.value().view, seeds, min_depth, max_depth);
  if (!rows.is_ok()) return to_py_err(rows.error());
  return k_hop_rows_to_list(rows.value());
}

PyObject* csr_shortest_path_row_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "source", "target", "max_depth", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* source_arg = nullptr;
  PyObject* target_arg = nullptr;
  PyObject* max_depth_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:csr_shortest_path_row",
                                   const_cast<char**>(kwlist), &path_arg, &source_arg, &target_arg,
                                   &max_depth_arg)) {
    return nullptr;
  }
  constexpr const char* kName = "csr_shortest_path_row";
  std::string path;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint32_t max_depth = 0;
  if (!to_text(path_arg, {kName, "path"}, &path) || !to_u64(source_arg, {kName, "source"}, &source) ||
      !to_u64(target_arg, {kName, "target"}, &target) ||
      !to_u32(max_depth_arg, {kName, "max_depth"}, &max_depth)) {
    return nullptr;
  }
  Result<MappedCsr> mapped = open_csr(path);
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  Result<std::optional<GraphPath>> found = csr_shortest_path(mapped.value().view, source, target, max_depth);
  if (!found.is_ok()) return to_py_err(found.error());
  return graph_path_to_dict(found.value());
}

PyObject* csr_typed_neighbors_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "edge_type", "vertex", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* edge_type_arg = nullptr;
  PyObject* vertex_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:csr_typed_neighbors", const_cast<char**>(kwlist),
                                   &path_arg, &edge_type_arg, &vertex_arg)) {
    return nullptr;
  }
  constexpr const char* kName = "csr_typed_neighbors";
  std::string path;
  std::string edge_type;
  std::uint64_t vertex = 0;
  if (!to_text(path_arg, {kName, "path"}, &path) ||
      !to_text(edge_type_arg, {kName, "edge_type"}, &edge_type) ||
      !to_u64(vertex_arg, {kName, "vertex"}, &vertex)) {
    return nullptr;
  }
  Result<MappedCsr> mapped = open_csr(path);
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  const TypedAdjacency adjacency = typed_adjacency(std::move(edge_type), mapped.value().view);
  Result<std::vector<TypedNeighbor>> rows = typed_neighbors(adjacency, vertex);
  if (!rows.is_ok()) return to_py_err(rows.error());
  return typed_neighbors_to_list(adjacency.edge_type, rows.value());
}

PyObject* csr_neighbor_sample_rows_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "seeds", "fanout", "replace", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* seeds_arg = nullptr;
  PyObject* fanout_arg = nullptr;
  PyObject* replace_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:csr_neighbor_sample_rows",
                                   const_cast<char**>(kwlist), &path_arg, &seeds_arg, &fanout_arg,
                                   &replace_arg)) {
    return nullptr;
  }
  constexpr const char* kName = "csr_neighbor_sample_rows";
  std::string path;
  std::vector<std::uint64_t> seeds;
  std::optional<std::uint64_t> fanout;
  bool replace = false;
  if (!to_text(path_arg, {kName, "path"}, &path) || !to_u64_list(seeds_arg, {kName, "seeds"}, &seeds) ||
      !to_optional_u64(fanout_arg, {kName, "fanout"}, &fanout) ||
      (replace_arg != nullptr && !to_bool(replace_arg, {kName, "replace"}, &replace))) {
    return nullptr;
  }
  Result<MappedCsr> mapped = open_csr(path);
  if (!mapped.is_ok()) return to_py_err(mapped.error());
  Result<std::vector<SampleRow>> rows = csr_neighbor_sample(mapped.value().view, seeds, fanout, replace);
  if (!rows.is_ok()) return to_py_err(rows.error());
  return sample_rows_to_list(rows.value());
}

PyObject* hnsw_boundary_impl(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"index_name", "vector_column", nullptr};
  PyObject* index_name_arg = nullptr;
  PyObject* vector_column_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:hnsw_boundary", const_cast<char**>(kwlist),
                                   &index_name_arg, &vector_column_arg)) {
    return nullptr;
  }
  std::string index_name;
  std::string vector_column;
  if (!to_text(index_name_arg, {"hnsw_boundary", "index_name"}, &index_name) ||
      !to_text(vector_column_arg, {"hnsw_boundary", "vector_column"}, &vector_column)) {
    return nullptr;
  }
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : hnsw_manifest_boundary(index_name, vector_column)) {
    if (!dict_put(dict.get(), key.c_str(), new_text(value))) return nullptr;
  }
  return dict.release();
}

VLM_PY_FUNCTION(py_build_csr, build_csr_impl)
VLM_PY_FUNCTION(py_build_csc, build_csc_impl)
VLM_PY_FUNCTION(py_read_csr, read_csr_impl)
VLM_PY_FUNCTION(py_csr_neighbors, csr_neighbors_impl)
VLM_PY_FUNCTION(py_csr_k_hop_rows, csr_k_hop_rows_impl)
VLM_PY_FUNCTION(py_csr_shortest_path_row, csr_shortest_path_row_impl)
VLM_PY_FUNCTION(py_csr_typed_neighbors, csr_typed_neighbors_impl)
VLM_PY_FUNCTION(py_csr_neighbor_sample_rows, csr_neighbor_sample_rows_impl)
VLM_PY_FUNCTION(py_hnsw_boundary, hnsw_boundary_impl)

PyMethodDef kGraphFunctions[] = {
    VLM_PY_DEF("build_csr", py_build_csr, "build_csr(path, num_vertices, src, dst, eids=None)"),
    VLM_PY_DEF("build_csc", py_build_csc, "build_csc(path, num_vertices, src, dst, eids=None)"),
    VLM_PY_DEF("read_csr", py_read_csr, "read_csr(path)"),
    VLM_PY_DEF("csr_neighbors", py_csr_neighbors, "csr_neighbors(path, vertex)"),
    VLM_PY_DEF("csr_k_hop_rows", py_csr_k_hop_rows, "csr_k_hop_rows(path, seeds, min_depth, max_depth)"),
    VLM_PY_DEF("csr_shortest_path_row", py_csr_shortest_path_row,
               "csr_shortest_path_row(path, source, target, max_depth)"),
    VLM_PY_DEF("csr_typed_neighbors", py_csr_typed_neighbors, "csr_typed_neighbors(path, edge_type, vertex)"),
    VLM_PY_DEF("csr_neighbor_sample_rows", py_csr_neighbor_sample_rows,
               "csr_neighbor_sample_rows(path, seeds, fanout=None, replace=False)"),
    VLM_PY_DEF("hnsw_boundary", py_hnsw_boundary, "hnsw_boundary(index_name, vector_column)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_graph(PyObject* module) { return add_functions(module, kGraphFunctions); }

}  // namespace velmora::py
