// AlgorithmCall: the operator of a CALL clause. At open() it loads the graph its arguments name
// (through the opener the planner gives it, at the query's snapshot), runs the algorithm on the
// worker threads under the query's stop conditions and memory bound, and then hands out the
// yielded columns, renamed, in batches.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "velmoradb/algo/registry.h"
#include "velmoradb/exec/operator.h"

namespace velmora::algo {

class AlgorithmCallOperator final : public exec::Operator {
 public:
  using GraphOpener = std::function<Result<AlgoGraph>(RunControl&)>;
  // `yields`: (the algorithm's column, the output column), each column once.
  static Result<exec::OperatorPtr> make(const AlgorithmInfo& algorithm, AlgoParams params, GraphOpener opener,
                                        std::vector<std::pair<std::string, std::string>> yields,
                                        std::string arguments_text);

  const exec::SchemaPtr& output_schema() const override { return schema_; }
  Status open(exec::ExecContext& ctx) override;
  Result<exec::BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const exec::Operator*> children() const override { return {}; }

 private:
  AlgorithmCallOperator() = default;

  const AlgorithmInfo* algorithm_ = nullptr;
  AlgoParams params_;
  GraphOpener opener_;
  std::vector<int> columns_;  // the algorithm's column of each output column
  std::string arguments_text_;
  exec::SchemaPtr schema_;
  exec::BatchPtr result_;
  std::int64_t offset_ = 0;
};

}  // namespace velmora::algo
