// One shortest walk of min_hops..max_hops edges per input row, from the node in
// `expand.from_column` to the node in `expand.to_existing`, found by a breadth-first search
// from both ends at once (one from each end while the walk may be any length from one up;
// from the start alone over (node, steps so far) when a longer minimum rules out the shortest
// path). Rows with a null end or no such walk are dropped. Ties go the same way on every run:
// steps are taken in eid order and the first one to reach a node is kept.
//
// Output: the input columns, then `expand.rel_output` (List<UInt64> eids) and `nodes_output`
// (List<UInt64> nodes from start to end), each when asked. Every node of the walk must be
// visible in `expand.to_nodes`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/var_length_expand.h"

namespace velmora::exec {

class ShortestPathOperator final : public Operator {
 public:
  static Result<OperatorPtr> make(OperatorPtr input, VarLengthSpec spec);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

  struct RunState;  // search buffers reused across rows (shortest_path.cc)

 private:
  ShortestPathOperator() = default;

  OperatorPtr input_;
  VarLengthSpec spec_;
  SchemaPtr schema_;
  int from_index_ = -1;
  int to_index_ = -1;
  ExecContext* ctx_ = nullptr;
  std::shared_ptr<RunState> state_;
};

}  // namespace velmora::exec
