// An edge store's edges as an adjacency record, read from the stored columns in the engine:
// only `src`, `dst` and `eid` (and the version columns when a snapshot is asked for) are decoded,
// chunk by chunk, and no edge list is ever held whole.
//
//   store_edges_to_csr   two passes over the chunks: the first counts each vertex's run (and
//                        finds the vertex bound when none is given), the second places every
//                        edge straight into the record's arrays
//
// Runs keep the stored order of the edges, as build_csr_arrays does with the same edge list.
// A null endpoint, an endpoint at or beyond `num_vertices` or a column of another type than
// UInt64 is refused (VLM-7080) before any file is written; so is a vertex bound, given or found,
// beyond max_adjacency_vertices of the edges the store holds, before offsets are sized by it.
#pragma once

#include <cstdint>
#include <optional>

#include "velmoradb/core/error.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/storage.h"

namespace velmora {

struct StoreEdgesRequest {
  // The edges visible at this number; every stored edge when absent.
  std::optional<std::uint64_t> snapshot_lsn;
  // The vertex bound; one past the largest endpoint when absent (0 for no edges).
  std::optional<std::uint64_t> num_vertices;
  bool csc = false;  // group by `dst` (in-neighbours) instead of `src`
  bool with_eids = true;
};

Result<CsrFile> store_edges_to_csr(const Store& edge_store, const StoreEdgesRequest& request);

}  // namespace velmora
