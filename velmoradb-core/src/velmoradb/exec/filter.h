// FilterOperator: the rows of its input for which the predicate is true (false and null are
// dropped), in input order. The predicate is evaluated a batch at a time.
#pragma once

#include <string>

#include "velmoradb/exec/expression.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class FilterOperator final : public Operator {
 public:
  // WN-3006 when the predicate is not boolean over the input's schema.
  static Result<OperatorPtr> make(OperatorPtr input, ExprPtr predicate);

  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  FilterOperator(OperatorPtr input, ExprPtr predicate);

  OperatorPtr input_;
  ExprPtr predicate_;
  ExecContext* ctx_ = nullptr;
};

}  // namespace velmora::exec
