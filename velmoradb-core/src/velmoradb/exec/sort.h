// SortOperator: its input's rows in the order of the sort keys, stable (equal rows keep input
// order). Per key, nulls come last ascending and first descending. With `top_k` only the first
// k rows are kept while reading (ORDER BY ... LIMIT): memory stays near k rows plus a batch.
// Held rows are bounded by max_held_rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/exec/operator.h"

namespace velmora::exec {

struct SortKey {
  std::string column;
  bool descending = false;
};

class SortOperator final : public Operator {
 public:
  // WN-3006 when a key column is missing or of a type that has no order (lists, structs).
  static Result<OperatorPtr> make(OperatorPtr input, std::vector<SortKey> keys,
                                  std::optional<std::uint64_t> top_k);
  ~SortOperator() override;

  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  struct State;
  SortOperator(OperatorPtr input, std::vector<SortKey> keys, std::optional<std::uint64_t> top_k);

  OperatorPtr input_;
  std::vector<SortKey> keys_;
  std::optional<std::uint64_t> top_k_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::exec
