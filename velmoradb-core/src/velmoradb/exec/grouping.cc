#include "velmoradb/exec/grouping.h"

#include <arrow/compute/exec.h>

namespace velmora::exec {

RowGrouping::RowGrouping(const char* operator_name, arrow::MemoryPool* pool)
    : operator_name_(operator_name), arrow_ctx_(std::make_unique<arrow::compute::ExecContext>(pool)) {}

Result<std::unique_ptr<RowGrouping>> RowGrouping::make(const char* operator_name,
                                                       const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
                                                       arrow::MemoryPool* pool) {
  std::unique_ptr<RowGrouping> grouping(new RowGrouping(operator_name, pool));
  if (key_types.empty()) return grouping;
  std::vector<arrow::TypeHolder> holders(key_types.begin(), key_types.end());
  auto grouper = arrow::compute::Grouper::Make(holders, grouping->arrow_ctx_.get());
  if (!grouper.ok()) {
    return make_error(code::kQueryType, std::string(operator_name) + ": cannot group values of these types: " +
                                            grouper.status().message());
  }
  grouping->grouper_ = std::move(*grouper);
  return grouping;
}

Result<const std::uint32_t*> RowGrouping::consume(const arrow::ArrayVector& keys, std::int64_t rows) {
  if (grouper_ == nullptr) {
    zeros_.assign(static_cast<std::size_t>(rows), 0);
    if (rows > 0) single_group_ = 1;
    return zeros_.data();
  }
  std::vector<arrow::Datum> values(keys.begin(), keys.end());
  arrow::compute::ExecBatch batch(std::move(values), rows);
  auto ids = grouper_->Consume(arrow::compute::ExecSpan(batch));
  if (!ids.ok()) return arrow_failure(operator_name_, ids.status());
  ids_ = ids->make_array();
  return static_cast<const arrow::UInt32Array&>(*ids_).raw_values();
}

Result<arrow::ArrayVector> RowGrouping::uniques() {
  if (grouper_ == nullptr) return arrow::ArrayVector{};
  auto uniques = grouper_->GetUniques();
  if (!uniques.ok()) return arrow_failure(operator_name_, uniques.status());
  arrow::ArrayVector out;
  for (const arrow::Datum& value : uniques->values) out.push_back(value.make_array());
  return out;
}

}  // namespace velmora::exec
