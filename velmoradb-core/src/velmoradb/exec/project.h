// ProjectOperator: one output column per named expression, in the order given (names may
// repeat), evaluated a batch at a time over the input's columns.
#pragma once

#include <string>
#include <vector>

#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

struct NamedExpr {
  std::string name;
  ExprPtr expr;
};

class ProjectOperator final : public Operator {
 public:
  // WN-3006 (from expr_type) when an expression does not type over the input's schema.
  static Result<OperatorPtr> make(OperatorPtr input, std::vector<NamedExpr> outputs);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  ProjectOperator(OperatorPtr input, std::vector<NamedExpr> outputs, SchemaPtr schema);

  OperatorPtr input_;
  std::vector<NamedExpr> outputs_;
  SchemaPtr schema_;
  ExecContext* ctx_ = nullptr;
};

}  // namespace velmora::exec
