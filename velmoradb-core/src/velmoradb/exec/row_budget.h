// Counts the rows its input produces against the query's bound on intermediate rows
// (ExecLimits::max_intermediate_rows), shared by every counted operator of the query. The
// planner puts one over each join and expansion, whose output can grow as a power of their
// inputs; past the bound the query fails with WN-4001 instead of running on. It holds the
// query's memory bound (memory_bound.h) after every batch, naming its input, and each batch is
// also a poll of the query's stop conditions (exec/interrupt.h). It passes batches through
// untouched and does not show in plans.
#pragma once

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class RowBudgetOperator final : public Operator {
 public:
  explicit RowBudgetOperator(OperatorPtr input) : input_(std::move(input)) {}
  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override { return input_->explain(); }
  std::vector<const Operator*> children() const override { return input_->children(); }

 private:
  OperatorPtr input_;
  ExecContext* ctx_ = nullptr;
};

}  // namespace velmora::exec
