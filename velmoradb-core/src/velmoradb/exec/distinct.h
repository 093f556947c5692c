// DistinctOperator: the rows of its input that are distinct over all columns (nulls equal to
// each other), the first occurrence of each kept, in input order, streaming: a batch goes out as
// soon as its new rows are known. Holds one entry per distinct row (bounded by max_held_rows).
#pragma once

#include <memory>
#include <string>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class DistinctOperator final : public Operator {
 public:
  static Result<OperatorPtr> make(OperatorPtr input);
  ~DistinctOperator() override;

  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  struct State;
  explicit DistinctOperator(OperatorPtr input);

  OperatorPtr input_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::exec
