// One hop over an edge store's adjacency index: for each input row, every edge that leaves (or
// reaches, or touches) the node in `from_column` and is visible with both of its endpoints.
//
// Output: the input columns, then `rel_output` (the UInt64 eid, when asked) and `to_output`
// (the UInt64 nid of the far end, when asked); with `to_existing` only edges reaching that
// bound column's node are kept. The from node is not checked again: the planner feeds expands
// only ids of visible nodes (from scans and earlier expands). A null from id matches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmoradb/core/adjacency_index.h"
#include "velmoradb/exec/operator.h"
#include "velmoradb/exec/store_snapshot.h"

namespace velmora::exec {

enum class ExpandDirection { kOut, kIn, kBoth };  // kOut: from is src; kIn: from is dst; kBoth: either (a self-loop matches once)

const char* expand_direction_name(ExpandDirection direction);  // "out", "in", "both"
ExpandDirection reverse_direction(ExpandDirection direction);

struct ExpandSpec {
  std::string from_column;                  // bound node ids
  std::shared_ptr<StoreSnapshot> edges;     // the edge store (visibility per eid + adjacency)
  ExpandDirection direction = ExpandDirection::kOut;
  std::string rel_output;                   // new UInt64 eid column, "" to not keep it
  std::string to_output;                    // new UInt64 nid column of the far end ("" when to_existing is set)
  std::string to_existing;                  // a bound column: keep only edges reaching it (no new column)
  std::shared_ptr<StoreSnapshot> to_nodes;  // the far end's store: only visible far nodes match
  bool optional = false;                    // OPTIONAL MATCH of one edge: a row without match is kept once with nulls
};

// The visible steps from one node in one direction, over the index and its tail: what every
// graph operator walks with. Steps come run by run (out, then in for kBoth), each run in eid
// order; a self-loop comes once under kBoth.
class NeighborSteps {
 public:
  NeighborSteps() = default;
  NeighborSteps(std::shared_ptr<const StoreAdjacency> adjacency, const StoreSnapshot* edges,
                const StoreSnapshot* nodes, ExpandDirection direction)
      : adjacency_(std::move(adjacency)), edges_(edges), nodes_(nodes), direction_(direction) {}

  template <typename Visit>  // visit(std::uint64_t far_node, std::uint64_t eid)
  void for_each(std::uint64_t node, Visit&& visit) const {
    if (direction_ != ExpandDirection::kIn) {
      walk(adjacency_->out, node, false, visit);
      if (!adjacency_->tail_eid.empty()) walk(adjacency_->tail_out, node, false, visit);
    }
    if (direction_ != ExpandDirection::kOut) {
      const bool skip_loops = direction_ == ExpandDirection::kBoth;
      walk(adjacency_->in, node, skip_loops, visit);
      if (!adjacency_->tail_eid.empty()) walk(adjacency_->tail_in, node, skip_loops, visit);
    }
  }
  ExpandDirection direction() const { return direction_; }

 private:
  template <typename Side, typename Visit>  // Side: AdjacencyDirection or AdjacencyTail
  void walk(const Side& side, std::uint64_t node, bool skip_loops, Visit& visit) const {
    const auto neighbors = side.neighbors_of(node);
    const auto eids = side.eids_of(node);
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
      const std::uint64_t far = neighbors[i];
      if (skip_loops && far == node) continue;
      if (!edges_->visible(eids[i])) continue;
      if (nodes_ != nullptr && !nodes_->visible(far)) continue;
      visit(far, eids[i]);
    }
  }

  std::shared_ptr<const StoreAdjacency> adjacency_;
  const StoreSnapshot* edges_ = nullptr;
  const StoreSnapshot* nodes_ = nullptr;
  ExpandDirection direction_ = ExpandDirection::kOut;
};

// Opens the stores of `spec` for a run (visibility, adjacency) and returns its steps.
Result<NeighborSteps> open_neighbor_steps(const ExpandSpec& spec, ExpandDirection direction);

// The index of a UInt64 column `name` in `schema`, or WN-4002 naming the operator.
Result<int> uint64_column_index(const arrow::Schema& schema, const std::string& name, const char* operator_name);

class ExpandOperator final : public Operator {
 public:
  static Result<OperatorPtr> make(OperatorPtr input, ExpandSpec spec);

  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext& ctx) override;
  Result<BatchPtr> next_batch() override;
  std::string explain() const override;
  std::vector<const Operator*> children() const override { return {input_.get()}; }

 private:
  ExpandOperator() = default;

  OperatorPtr input_;
  ExpandSpec spec_;
  SchemaPtr schema_;
  int from_index_ = -1;
  int to_existing_index_ = -1;

  // Run state: the input batch being expanded and the next row of it.
  ExecContext* ctx_ = nullptr;
  NeighborSteps steps_;
  WorkPoll poll_;  // one unit per input row and per step looked at
  BatchPtr current_;
  std::int64_t next_row_ = 0;
};

}  // namespace velmora::exec
