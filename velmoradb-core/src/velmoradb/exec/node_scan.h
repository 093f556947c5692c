// The visible rows of one store, a chunk at a time, reading only the columns the query uses:
// "v" (the UInt64 id) then "v.key" for each property asked, with an optional predicate over
// those columns applied to each batch as it is read (a filter pushed down into the scan).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::exec {

class NodeScanOperator final : public Operator {
 public:
  // WN-3003 for a property the store does not hold; WN-3006 for a predicate that is not boolean.
  static Result<OperatorPtr> make(std::shared_ptr<StoreSnapshot> store, std::string variable,
                                  std::vector<std::string> properties, ExprPtr predicate /* may be null */);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;

 private:
  NodeScanOperator() = default;

  std::shared_ptr<StoreSnapshot> store_;
  std::string variable_;
  std::vector<std::string> properties_;
  ExprPtr predicate_;
  SchemaPtr schema_;
  std::vector<std::string> read_columns_;  // the id column, the properties, the version columns

  // Run state.
  ExecContext* ctx_ = nullptr;
  std::size_t next_chunk_ = 0;
  std::vector<BatchPtr> pending_;
  std::size_t next_pending_ = 0;
};

}  // namespace velmora::exec
