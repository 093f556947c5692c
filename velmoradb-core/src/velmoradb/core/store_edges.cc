#include "velmoradb/core/store_edges.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/mapped_chunk.h"

namespace velmora {
namespace {

struct EdgeColumns {
  const std::uint64_t* src = nullptr;
  const std::uint64_t* dst = nullptr;
  const std::uint64_t* eid = nullptr;  // nullptr when not asked for
  std::int64_t rows = 0;
};

// The UInt64 column `name` of `batch` without nulls, as raw values.
Result<const std::uint64_t*> u64_column(const arrow::RecordBatch& batch, std::string_view name,
                                        const std::string& store_name) {
  const int at = first_field_index(*batch.schema(), name);
  if (at < 0) {
    return make_error(code::kCsrInvalid, "edge store " + store_name + " has no column " + quote_name(name));
  }
  const auto& column = batch.column(at);
  if (column->type_id() != arrow::Type::UINT64) {
    return make_error(code::kCsrInvalid, "edge store " + store_name + " column " + quote_name(name) +
                                             " is not UInt64: " + column->type()->ToString());
  }
  if (column->null_count() > 0) {
    return make_error(code::kCsrInvalid, "edge store " + store_name + " holds a null " + std::string(name) +
                                             " endpoint, which an adjacency file cannot hold");
  }
  return static_cast<const arrow::UInt64Array&>(*column).raw_values();
}

// Calls `visit` with the visible edges of every batch of every chunk, in manifest order.
template <typename Visit>
Status for_each_edge_batch(const Store& store, const StoreEdgesRequest& request, Visit&& visit) {
  const std::string store_name = quote_name(store.manifest.local_name);
  std::vector<std::string> names = {"src", "dst"};
  if (request.with_eids) names.emplace_back("eid");
  for (const ChunkRef& chunk : store.manifest.chunks) {
    // Only these columns, decoded over the chunk file's mapping and checked as every read is.
    VLM_ASSIGN(ChunkBatches read, read_chunk_batches(store, chunk, names, request.snapshot_lsn));
    for (const BatchPtr& batch : read.batches) {
      EdgeColumns columns;
      columns.rows = batch->num_rows();
      if (columns.rows == 0) continue;
      VLM_ASSIGN(columns.src, u64_column(*batch, "src", store_name));
      VLM_ASSIGN(columns.dst, u64_column(*batch, "dst", store_name));
      if (request.with_eids) {
        VLM_ASSIGN(columns.eid, u64_column(*batch, "eid", store_name));
      }
      VLM_TRY(visit(columns));
    }
  }
  return Status::ok();
}

// The words build_csr_arrays uses for the same fault.
VelmoraError endpoint_outside() { return make_error(code::kCsrInvalid, "CSR edge endpoint is outside num_vertices"); }

VelmoraError changed_while_read(const Store& store) {
  return make_error(code::kArrow, "edge store " + quote_name(store.manifest.local_name) +
                                      " changed while its adjacency was read");
}

}  // namespace

Result<CsrFile> store_edges_to_csr(const Store& edge_store, const StoreEdgesRequest& request) {
  // The vertex bound, given or found, is held to the edges the store holds (at any snapshot)
  // before any offsets are sized by it.
  std::uint64_t stored_edges = 0;
  for (const ChunkRef& chunk : edge_store.manifest.chunks) {
    stored_edges = chunk.row_count > std::numeric_limits<std::uint64_t>::max() - stored_edges
                       ? std::numeric_limits<std::uint64_t>::max()
                       : stored_edges + chunk.row_count;
  }
  const std::uint64_t vertex_limit = max_adjacency_vertices(stored_edges);
  if (request.num_vertices.has_value()) VLM_TRY(check_adjacency_vertices(*request.num_vertices, stored_edges));

  // First pass: run lengths at key + 1. Without a given bound the counts grow with the largest
  // endpoint seen, of either side (a vertex that is only ever a neighbour still needs a run).
  std::vector<std::uint64_t> counts(request.num_vertices.has_value() ? 0 : 1, 0);
  if (request.num_vertices.has_value()) {
    if (*request.num_vertices >= counts.max_size()) throw std::bad_alloc();
    counts.assign(*request.num_vertices + 1, 0);
  }
  std::uint64_t num_edges = 0;
  std::uint64_t largest = 0;
  VLM_TRY(for_each_edge_batch(edge_store, request, [&](const EdgeColumns& edges) -> Status {
    const std::uint64_t* keys = request.csc ? edges.dst : edges.src;
    const std::uint64_t* others = request.csc ? edges.src : edges.dst;
    for (std::int64_t i = 0; i < edges.rows; ++i) {
      const std::uint64_t high = std::max(keys[i], others[i]);
      if (request.num_vertices.has_value()) {
        if (high >= *request.num_vertices) return endpoint_outside();
      } else if (high >= largest) {
        if (high >= vertex_limit) return check_adjacency_vertices(high + 1, stored_edges);
        largest = high;
        if (high >= counts.max_size() - 1) throw std::bad_alloc();
        if (high + 2 > counts.size()) counts.resize(std::max<std::size_t>(high + 2, counts.size() * 2), 0);
      }
      ++counts[keys[i] + 1];
    }
    num_edges += static_cast<std::uint64_t>(edges.rows);
    return Status::ok();
  }));

  CsrFile csr;
  csr.num_vertices = request.num_vertices.value_or(num_edges == 0 ? 0 : largest + 1);
  csr.num_edges = num_edges;
  csr.flags = request.with_eids ? kCsrHasEids : 0;
  counts.resize(csr.num_vertices + 1);
  for (std::uint64_t v = 1; v <= csr.num_vertices; ++v) counts[v] += counts[v - 1];
  csr.offsets = std::move(counts);
  csr.neighbors.resize(num_edges);
  if (request.with_eids) csr.eids.emplace(num_edges);

  // Second pass: each edge into its run. An edge that does not fit the runs counted means the
  // chunks changed between the passes.
  EdgePlacer placer(csr.offsets, csr.neighbors.data(), request.with_eids ? csr.eids->data() : nullptr);
  VLM_TRY(for_each_edge_batch(edge_store, request, [&](const EdgeColumns& edges) -> Status {
    const auto rows = static_cast<std::size_t>(edges.rows);
    const U64Span keys(request.csc ? edges.dst : edges.src, rows);
    const U64Span others(request.csc ? edges.src : edges.dst, rows);
    for (const std::uint64_t other : others) {
      if (other >= csr.num_vertices) return changed_while_read(edge_store);
    }
    std::optional<U64Span> eids;
    if (edges.eid != nullptr) eids = U64Span(edges.eid, rows);
    return placer.add(keys, others, eids) ? Status::ok() : changed_while_read(edge_store);
  }));
  if (!placer.finish()) return changed_while_read(edge_store);
  return csr;
}

}  // namespace velmora
