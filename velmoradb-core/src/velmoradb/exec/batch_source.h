// BatchSourceOperator: hands out the batches it was given, in order, shared and not copied
// (literal tables and tests). Every batch must have the given schema.
#pragma once

#include <string>
#include <vector>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

class BatchSourceOperator final : public Operator {
 public:
  BatchSourceOperator(SchemaPtr schema, std::vector<BatchPtr> batches);
  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;

 private:
  SchemaPtr schema_;
  std::vector<BatchPtr> batches_;
  bool opened_ = false;
  std::size_t position_ = 0;
};

}  // namespace velmora::exec
