// Appends properties of the ids in one column of its input: for each (property, output) pair a
// column "output" gathered from the store's whole column of that property (null id -> null).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::exec {

class FetchPropertiesOperator final : public Operator {
 public:
  // WN-3003 for a property the store does not hold; WN-4002 when `id_column` is not a UInt64
  // column of the input.
  static Result<OperatorPtr> make(OperatorPtr input, std::shared_ptr<StoreSnapshot> store, std::string id_column,
                                  std::vector<std::pair<std::string, std::string>> property_to_output);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  FetchPropertiesOperator() = default;

  OperatorPtr input_;
  std::shared_ptr<StoreSnapshot> store_;
  std::string id_column_;
  int id_index_ = -1;
  std::vector<std::pair<std::string, std::string>> property_to_output_;
  SchemaPtr schema_;
  ExecContext* ctx_ = nullptr;
};

}  // namespace velmora::exec
