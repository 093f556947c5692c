// HashAggregateOperator: groups its input by key columns and computes aggregates per group.
//
// Output: the key columns (their types), then one column per aggregate:
//   count(*), count(x)   Int64
//   sum(x)               Int64 for integer inputs (overflow: WN-4002), Float64 for floating ones
//   avg(x)               Float64
//   min(x), max(x)       the input type (numbers, strings, booleans)
//   collect(x)           List<input type>, nulls skipped
// Every aggregate but count(*) skips nulls; DISTINCT applies to the input values. Keys may be
// of any type Arrow can group; null is a group of its own. Groups come out in order of first
// appearance. Without keys there is exactly one row, also for an empty input (count 0, sum,
// min, max and avg null, collect an empty list). Groups (and collected values) are bounded by
// max_held_rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

enum class AggregateFunction { kCountStar, kCount, kSum, kMin, kMax, kAvg, kCollect };

struct Aggregate {
  AggregateFunction function;
  bool distinct = false;
  std::string input;  // "" for count(*)
  std::string output;
};

class HashAggregateOperator final : public Operator {
 public:
  // WN-3006 when a column is missing or an aggregate does not take its input's type.
  static Result<OperatorPtr> make(OperatorPtr input, std::vector<std::string> keys,
                                  std::vector<Aggregate> aggregates);
  ~HashAggregateOperator() override;

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  struct State;
  HashAggregateOperator(OperatorPtr input, std::vector<int> keys, std::vector<Aggregate> aggregates,
                        std::vector<int> inputs, SchemaPtr schema);

  OperatorPtr input_;
  std::vector<int> keys_;    // column indices of the keys
  std::vector<Aggregate> aggregates_;
  std::vector<int> inputs_;  // column index of each aggregate's input, -1 for count(*)
  SchemaPtr schema_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::exec
