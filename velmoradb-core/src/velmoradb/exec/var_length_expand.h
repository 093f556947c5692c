// Walks of min_hops..max_hops edges from the node in `expand.from_column` (walk semantics: nodes
// and edges may repeat; min_hops may be 0, the start itself). Output: the input columns, then
// `expand.rel_output` (List<UInt64> of the walk's eids), `nodes_output` (List<UInt64> of its
// nodes from start to end), `expand.to_output` (UInt64 end node), each when asked; with
// `expand.to_existing` only walks ending at that bound node are kept.
//
// With distinct_endpoints each (input row, end node) comes once, found level by level over
// deduplicated frontiers instead of walk by walk (no lists then).
//
// Every node of a walk must be visible in its node store. When both ends of the edge store are
// one node store, that is `expand.to_nodes`. When they are two (Person -livesIn-> City), `sides`
// names both: a walk's nodes then alternate between them where the pattern is undirected, and a
// directed walk ends after its first step. Rows produced are bounded by
// ExecLimits::max_expansion_rows (WN-4001).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoradb/exec/expand.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

// The two node stores of an edge store whose ends differ. A walk starts in `start` (side 0);
// expand.direction is the direction of a step from there, to `other` (side 1). With
// `alternate` (an undirected pattern) a step back from side 1 takes the reverse direction;
// without it nothing steps from side 1. The walk ends in expand.to_nodes, on `end_side`.
struct WalkSides {
  std::shared_ptr<StoreSnapshot> start;
  std::shared_ptr<StoreSnapshot> other;  // null when the bundle has no store of that class: no step reaches it
  bool alternate = false;
  std::uint8_t end_side = 1;
};

struct VarLengthSpec {
  ExpandSpec expand;
  std::uint32_t min_hops = 1;
  std::uint32_t max_hops = 1;
  std::string nodes_output;
  bool distinct_endpoints = false;
  std::optional<WalkSides> sides;
};

// The steps of a walk, over walk vertices: a node id with one store, or with two stores the id
// and its side encoded as id * 2 + side, so that searches stamp the two stores' ids apart.
class WalkSteps {
 public:
  // Forward steps, or with `backward` the steps that lead into a vertex (for searches from the
  // end of a walk).
  static Result<WalkSteps> open(const VarLengthSpec& spec, bool backward);

  bool two_sided() const { return two_sided_; }
  // The vertex bound of stamp arrays: every vertex that has a step is below it.
  std::uint64_t vertex_bound() const { return two_sided_ ? vertex_bound_ * 2 : vertex_bound_; }
  // Whether node `id` on `side` can be a walk vertex with steps (ids past the index have none).
  bool indexed(std::uint64_t id) const { return id < vertex_bound_; }
  std::uint64_t vertex(std::uint64_t id, std::uint8_t side) const { return two_sided_ ? id * 2 + side : id; }
  std::uint64_t node(std::uint64_t vertex) const { return two_sided_ ? vertex >> 1 : vertex; }
  std::uint8_t side(std::uint64_t vertex) const { return two_sided_ ? static_cast<std::uint8_t>(vertex & 1) : 0; }

  template <typename Visit>  // visit(std::uint64_t far_vertex, std::uint64_t eid)
  void for_each(std::uint64_t vertex, Visit&& visit) const {
    if (!two_sided_) {
      steps_[0].for_each(vertex, visit);
      return;
    }
    const std::uint8_t from = side(vertex);
    if (!has_steps_[from]) return;
    const std::uint64_t far_side = from ^ 1u;
    steps_[from].for_each(vertex >> 1,
                          [&visit, far_side](std::uint64_t far, std::uint64_t eid) { visit(far * 2 + far_side, eid); });
  }

 private:
  bool two_sided_ = false;
  std::uint64_t vertex_bound_ = 0;
  NeighborSteps steps_[2];  // by the side stepped from
  bool has_steps_[2] = {true, true};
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
