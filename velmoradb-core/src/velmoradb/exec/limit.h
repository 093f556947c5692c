// LimitOperator: skips `skip` rows, then passes at most `limit` rows (all when absent). Once
// the limit is reached it stops pulling its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class LimitOperator final : public Operator {
 public:
  LimitOperator(OperatorPtr input, std::uint64_t skip, std::optional<std::uint64_t> limit);

  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  OperatorPtr input_;
  std::uint64_t skip_;
  std::optional<std::uint64_t> limit_;
  bool opened_ = false;
  std::uint64_t skipped_ = 0;
  std::uint64_t passed_ = 0;
};

}  // namespace velmora::exec
