// Walks of min_hops..max_hops edges from the node in `expand.from_column` (walk semantics: nodes
// and edges may repeat; min_hops may be 0, the start itself). Output: the input columns, then
// `expand.rel_output` (List<UInt64> of the walk's eids), `nodes_output` (List<UInt64> of its
// nodes from start to end), `expand.to_output` (UInt64 end node), each when asked; with
// `expand.to_existing` only walks ending at that bound node are kept.
//
// With distinct_endpoints each (input row, end node) comes once, found level by level over
// deduplicated frontiers instead of walk by walk (no lists then).
//
// Every node of a walk must be visible in `expand.to_nodes`: both ends of the edge store are
// that one store. Rows produced are bounded by ExecLimits::max_expansion_rows (WN-4001).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmoradb/exec/expand.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

struct VarLengthSpec {
  ExpandSpec expand;
  std::uint32_t min_hops = 1;
  std::uint32_t max_hops = 1;
  std::string nodes_output;
  bool distinct_endpoints = false;
};

// The longest walk any variable-length operator takes.
inline constexpr std::uint32_t kMaxVarLengthHops = 64;

class VarLengthExpandOperator final : public Operator {
 public:
  static Result<OperatorPtr> make(OperatorPtr input, VarLengthSpec spec);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

  struct RunState;  // the walk in progress (var_length_expand.cc)

 private:
  VarLengthExpandOperator() = default;

  OperatorPtr input_;
  VarLengthSpec spec_;
  SchemaPtr schema_;
  int from_index_ = -1;
  int to_existing_index_ = -1;
  ExecContext* ctx_ = nullptr;
  std::shared_ptr<RunState> state_;
};

}  // namespace velmora::exec
