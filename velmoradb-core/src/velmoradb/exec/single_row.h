// SingleRowOperator: one row of no columns, once. The seed of a plan without MATCH (a lone
// RETURN projects its expressions over this row).
#pragma once

#include <string>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class SingleRowOperator final : public Operator {
 public:
  SingleRowOperator();
  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;

 private:
  SchemaPtr schema_;
  bool opened_ = false;
  bool done_ = false;
};

}  // namespace velmora::exec
