// The read side of one store at one snapshot, shared by the operators of one query: the
// manifest captured when the query opened it, the stored schema, row visibility, whole columns
// loaded once (only the asked columns are decoded from the chunks) and, for edge stores, the
// adjacency index.
//
// A store's chunks hold the ids [0, next id) in order with no gaps (appends make them so, and
// open() checks the manifest says so): the position of a row in a whole column is its id. An
// update keeps a row's current version at its place and older versions at fresh ids past the
// rows of then, their id column naming the row; at a snapshot they are moved to their row's place.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/adjacency_index.h"
#include "velmoradb/core/error.h"
#include "velmoradb/core/storage.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class StoreSnapshot {
 public:
  static Result<std::shared_ptr<StoreSnapshot>> open(Store store, std::optional<std::uint64_t> snapshot_lsn);

  const Store& store() const { return store_; }
  const std::optional<std::uint64_t>& snapshot_lsn() const { return snapshot_lsn_; }
  // The stored schema (first chunk: id column, properties, _created_lsn, _deleted_lsn), or a
  // schema of just the id column when the store has no chunks.
  const SchemaPtr& schema() const { return schema_; }
  // The stored field `name`, or WN-3003 "unknown property {name} of {local name}".
  Result<std::shared_ptr<arrow::Field>> field(std::string_view name) const;
  // The next id of the manifest captured at open: every id of the store is below it.
  std::uint64_t id_limit() const { return store_.manifest.next_id; }

  // Reads _created_lsn and _deleted_lsn once (at a snapshot; without one every stored row is
  // visible and nothing is read).
  Status ensure_visibility();
  // After ensure_visibility(); ids outside the store are not visible.
  bool visible(std::uint64_t id) const {
    if (all_visible_) return id < id_limit();
    return id < visible_.size() && visible_[id] != 0;
  }

  // The whole column over the store's rows (position = id), read once and kept. At a snapshot
  // older than an update of a row, the row's place holds the version visible then.
  Result<std::shared_ptr<arrow::Array>> column(std::string_view name);
  // Reads every one of `names` not yet kept in one pass over the chunks.
  Status load_columns(const std::vector<std::string>& names);
  // The property of each id, in order; null for a null id. Ids must be below id_limit().
  Result<std::shared_ptr<arrow::Array>> gather(std::string_view name, const arrow::UInt64Array& ids,
                                               arrow::MemoryPool* pool);

  // Edge stores: the adjacency index (loaded once per snapshot, shared across queries while the
  // store and its index file are unchanged).
  Result<std::shared_ptr<const StoreAdjacency>> adjacency();

  // The batches of one chunk with only the fields `names` (those the chunk has), decoded and
  // checked; shared by the whole-column loads and the streaming scans.
  Result<std::vector<BatchPtr>> read_chunk_columns(std::size_t chunk_index, const std::vector<std::string>& names) const;

 private:
  StoreSnapshot(Store store, std::optional<std::uint64_t> snapshot_lsn) : store_(std::move(store)), snapshot_lsn_(snapshot_lsn) {}

  Store store_;
  std::optional<std::uint64_t> snapshot_lsn_;
  SchemaPtr schema_;
  bool all_visible_ = false;           // no snapshot: every stored row
  bool visibility_loaded_ = false;
  std::vector<std::uint8_t> visible_;  // at a snapshot: one byte per id
  // Rows whose visible version sits away from its id's place (an update kept the old version at
  // fresh ids): (id, place).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moved_;
  Result<std::shared_ptr<arrow::Array>> versions_in_place(std::shared_ptr<arrow::Array> whole) const;
  std::map<std::string, std::shared_ptr<arrow::Array>, std::less<>> columns_;
  std::shared_ptr<const StoreAdjacency> adjacency_;
};

using StoreSnapshotPtr = std::shared_ptr<StoreSnapshot>;

}  // namespace velmora::exec
