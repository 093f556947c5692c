// UnwindOperator: each input row once per item of a list evaluated over it, the item added as a
// new column; a row whose list is empty or null gives no row. A value that is not a list is a
// list of itself (one row, none when it is null). Output batches hold about kBatchRows rows
// however long the lists are.
#pragma once

#include <optional>
#include <string>

#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class UnwindOperator final : public Operator {
 public:
  // The new column `output` takes the list's item type (the value's own type for a non-list).
  // `drop`, when given, names an input column left out of the output: the list itself, when
  // nothing after needs it, so that a long list is not copied to every one of its rows.
  static Result<OperatorPtr> make(OperatorPtr input, ExprPtr list, std::string output,
                                  std::optional<std::string> drop = std::nullopt);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  UnwindOperator(OperatorPtr input, ExprPtr list, std::string output, SchemaPtr schema, bool is_list, int dropped);
  Result<BatchPtr> unwind(const BatchPtr& batch, const std::shared_ptr<arrow::Array>& values);

  OperatorPtr input_;
  ExprPtr list_;
  std::string output_;
  SchemaPtr schema_;
  bool is_list_;
  int dropped_;  // the input column left out, -1 for none
  ExecContext* ctx_ = nullptr;
  // The input batch being unwound, its lists, and the first of its rows not yet unwound: a
  // batch whose lists are long is unwound a few rows at a time, about kBatchRows items each.
  BatchPtr pending_;
  std::shared_ptr<arrow::Array> pending_values_;
  std::int64_t next_row_ = 0;
};

}  // namespace velmora::exec
