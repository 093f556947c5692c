// RowGrouping: dense group ids (0, 1, 2, ...) for the rows of key columns, batch after batch,
// nulls equal to each other. Ids of groups new in a batch are not handed out in row order
// (Arrow's Grouper inserts a batch's new keys a mini-batch at a time, in hash order):
// first_rows() tells where each new group first appears. Without key columns every row is
// group 0. Arrow's Grouper does the hashing (vectorised, one hash table for all key types);
// this wraps it for the aggregate and distinct operators, and groups lists of fixed-width
// values or strings (paths, collected values), which the Grouper does not take, by their bytes.
#pragma once

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/row/grouper.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class RowGrouping {
 public:
  // `operator_name` prefixes Arrow's failures ("HashAggregate: ...").
  static Result<std::unique_ptr<RowGrouping>> make(const char* operator_name,
                                                   const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
                                                   arrow::MemoryPool* pool);

  // The group id of each of the `rows` rows of `keys` (one array per key column), valid until
  // the next call.
  Result<const std::uint32_t*> consume(const arrow::ArrayVector& keys, std::int64_t rows);

  std::uint32_t num_groups() const { return grouper_ != nullptr ? grouper_->num_groups() : single_group_; }

  // For the groups [known, known + count) that a batch's `ids` brought: the row where each first
  // appears, in group id order.
  static std::vector<std::int64_t> first_rows(const std::uint32_t* ids, std::int64_t rows, std::uint32_t known,
                                              std::uint32_t count);

  // One array per key column: the key values of each group, in group id order.
  Result<arrow::ArrayVector> uniques();

 private:
  RowGrouping(const char* operator_name, arrow::MemoryPool* pool);

  const char* operator_name_;
  std::unique_ptr<arrow::compute::ExecContext> arrow_ctx_;
  std::unique_ptr<arrow::compute::Grouper> grouper_;  // null without key columns
  std::shared_ptr<arrow::Array> ids_;
  std::vector<std::uint32_t> zeros_;
  std::uint32_t single_group_ = 0;
  std::vector<std::shared_ptr<arrow::DataType>> key_types_;
  std::vector<bool> encoded_;                   // per key: grouped by its encoding as bytes
  bool any_encoded_ = false;
  std::vector<arrow::ArrayVector> first_values_;  // per encoded key: each group's value, in order
};

}  // namespace velmora::exec
