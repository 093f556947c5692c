// An edge store's adjacency as an adjacency file the store keeps for readers that map it
// (velmoradb.Graph): "_graph_{out|in}_{chunks}_{hash}_{crc}.csr" in the store directory, named by
// the manifest state it was made from (and the checksum it ends with), so a file of that state's
// name is current and any append or rewrite names a new one. After appends it is the file of the earlier state (checked whole, its chunks
// still the manifest's first ones) with the newer chunks' edges added to its runs; otherwise it
// is made from the store's adjacency index (core/adjacency_index.h, a stored index plus the
// newer chunks as a tail). Older files are removed once the new one is in place (readers that
// mapped them keep their mapping).
#pragma once

#include <string>

#include "velmoradb/core/adjacency_index.h"
#include "velmoradb/core/error.h"
#include "velmoradb/core/graph.h"
#include "velmoradb/core/storage.h"

namespace velmora {

// One direction of `adjacency`, its index and tail merged: out groups by source, in by
// destination; num_vertices is the adjacency's vertex bound, edge ids included, each run rising
// by edge id.
CsrFile adjacency_to_csr(const StoreAdjacency& adjacency, bool out);

// The path of the current adjacency file of `edge_store` for `out` (else in), made when absent.
Result<std::string> store_graph_file(const Store& edge_store, bool out);

}  // namespace velmora
