// The rows of one keyed node store whose key equals a constant, found through the store's row
// index (core/key_index.h) instead of a scan: the planner uses it for `(v:Label {key: value})`
// and `WHERE v.key = value`. Its output is a node scan's ("v", then "v.key" per property), and
// the scan's whole predicate is applied to the row found, so both give the same rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::exec {

class KeySeekOperator final : public Operator {
 public:
  // `value` is a literal of the key's kind (integers for an integer key, text for a text key).
  static Result<OperatorPtr> make(std::shared_ptr<StoreSnapshot> store, std::string variable,
                                  std::vector<std::string> properties, std::string key, ExprPtr value,
                                  ExprPtr predicate /* may be null */);

  // Whether `expr` is `equal(column "v.key", literal)` (either order) with a literal a key of
  // `key_type` can equal; the literal then, else null.
  static ExprPtr key_equality(const Expr& expr, const std::string& column, const arrow::DataType& key_type);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;

 private:
  KeySeekOperator() = default;

  std::shared_ptr<StoreSnapshot> store_;
  std::string variable_;
  std::vector<std::string> properties_;
  std::string key_;
  ExprPtr value_;
  ExprPtr predicate_;
  SchemaPtr schema_;
  std::vector<std::string> read_columns_;  // the id column, then the properties

  ExecContext* ctx_ = nullptr;
  bool done_ = false;
};

}  // namespace velmora::exec
