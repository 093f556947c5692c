// Traversal results as Python dictionaries, written once for the engine's graph functions and
// the package's mapped graphs, so that both give the same rows. Row dictionaries share one set
// of interned key objects per call instead of making each key anew.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "binding.h"
#include "velmoradb/core/graph.h"

namespace velmora::py {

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

inline PyObject* new_none() { return Py_NewRef(Py_None); }

inline PyObject* new_optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? new_u64(*value) : new_none();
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

inline PyObject* k_hop_rows_to_list(const std::vector<KHopRow>& rows) {
  const RowKeys<5> keys({"seed", "node", "depth", "path_nodes", "path_eids"});
  if (!keys.ok()) return nullptr;
  return new_row_list(rows, [&](const KHopRow& row) {
    return keys.dict({new_u64(row.seed), new_u64(row.node), new_u64(row.depth), new_u64_list(row.path.nodes),
                      new_u64_list(row.path.eids)});
  });
}

// The path's dictionary, or None when there is no path.
inline PyObject* graph_path_to_dict(const std::optional<GraphPath>& path) {
  if (!path) return new_none();
  const RowKeys<2> keys({"nodes", "eids"});
  if (!keys.ok()) return nullptr;
  return keys.dict({new_u64_list(path->nodes), new_u64_list(path->eids)});
}

inline PyObject* typed_neighbors_to_list(std::string_view edge_type, const std::vector<TypedNeighbor>& rows) {
  const RowKeys<3> keys({"edge_type", "dst", "eid"});
  // Every row carries the same label: one str object serves them all.
  PyRef label(new_text(edge_type));
  if (!keys.ok() || !label) return nullptr;
  return new_row_list(rows, [&](const TypedNeighbor& row) {
    return keys.dict({Py_NewRef(label.get()), new_u64(row.dst), new_optional_u64(row.eid)});
  });
}

inline PyObject* sample_rows_to_list(const std::vector<SampleRow>& rows) {
  const RowKeys<3> keys({"src", "dst", "eid"});
  if (!keys.ok()) return nullptr;
  return new_row_list(rows, [&](const SampleRow& row) {
    return keys.dict({new_u64(row.src), new_u64(row.dst), new_optional_u64(row.eid)});
  });
}

}  // namespace velmora::py
