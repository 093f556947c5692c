#include "velmoradb/exec/var_length_expand.h"

#include "velmoradb/exec/expand_output.h"

namespace velmora::exec {

namespace {

using Step = std::pair<std::uint64_t, std::uint64_t>;  // (far node, eid)

}  // namespace

Result<WalkSteps> WalkSteps::open(const VarLengthSpec& spec, bool backward) {
  WalkSteps walk;
  VLM_ASSIGN(std::shared_ptr<const StoreAdjacency> adjacency, spec.expand.edges->adjacency());
  walk.vertex_bound_ = adjacency->vertex_bound;
  const ExpandDirection direction = spec.expand.direction;
  if (!spec.sides.has_value()) {
    VLM_ASSIGN(walk.steps_[0],
               open_neighbor_steps(spec.expand, backward ? reverse_direction(direction) : direction));
    return walk;
  }
  // Side 0 steps `direction` into side 1 and side 1 steps back the other way. Forward, side 1
  // steps only in an alternating walk; backward (into a vertex), side 0 does, since a step into
  // side 0 is a step back.
  const WalkSides& sides = *spec.sides;
  walk.two_sided_ = true;
  VLM_TRY(spec.expand.edges->ensure_visibility());
  VLM_TRY(sides.start->ensure_visibility());
  if (sides.other != nullptr) VLM_TRY(sides.other->ensure_visibility());
  walk.steps_[0] = NeighborSteps(adjacency, spec.expand.edges.get(), sides.other.get(), direction);
  walk.steps_[1] = NeighborSteps(adjacency, spec.expand.edges.get(), sides.start.get(), reverse_direction(direction));
  walk.has_steps_[0] = sides.other != nullptr && (!backward || sides.alternate);
  walk.has_steps_[1] = backward || sides.alternate;
  return walk;
}

// The walk in progress and the rows made so far. A walk is a depth-first search whose levels
// hold the steps still to try from each node of the current walk; it stops where a batch is
// full and goes on from there on the next call.
struct VarLengthExpandOperator::RunState {
  WalkSteps steps;
  // One unit per step tried and per frontier node: walks that end nowhere wanted still stop.
  WorkPoll poll;
  std::uint64_t vertex_bound = 0;
  BatchPtr current;
  int64_t next_row = 0;
  std::uint64_t produced = 0;

  // The walk of the row `walk_row` (when `walking`).
  bool walking = false;
  int64_t walk_row = 0;
  std::optional<std::uint64_t> target;
  std::vector<std::vector<Step>> levels;  // levels[d]: steps from nodes[d]
  std::vector<std::size_t> cursors;
  std::size_t depth = 0;  // levels in use
  std::vector<std::uint64_t> nodes, eids;

  // Distinct ends: per-vertex stamps of the frontier and of the row's ends found so far.
  std::vector<std::uint32_t> frontier_stamp, end_stamp;
  std::uint32_t frontier_epoch = 0, end_epoch = 0;
  std::vector<std::uint64_t> frontier, next_frontier;

  // The batch being made.
  std::vector<std::uint64_t> rows, far_nodes, list_eids, list_nodes;
  std::vector<std::int32_t> eid_offsets{0}, node_offsets{0};

  void reset_output() {
    rows.clear();
    far_nodes.clear();
    list_eids.clear();
    list_nodes.clear();
    eid_offsets.assign(1, 0);
    node_offsets.assign(1, 0);
  }

  void push_level(std::uint64_t node) {
    if (levels.size() == depth) levels.emplace_back();
    if (cursors.size() == depth) cursors.push_back(0);
    std::vector<Step>& level = levels[depth];
    level.clear();
    steps.for_each(node, [&level](std::uint64_t far, std::uint64_t eid) { level.emplace_back(far, eid); });
    cursors[depth] = 0;
    nodes.push_back(node);
    ++depth;
  }

  // Fresh stamps; on wrap-around the arrays are cleared.
  static std::uint32_t next_epoch(std::vector<std::uint32_t>& stamps, std::uint32_t& epoch) {
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      epoch = 1;
    }
    return epoch;
  }
};

Result<OperatorPtr> VarLengthExpandOperator::make(OperatorPtr input, VarLengthSpec spec) {
  std::unique_ptr<VarLengthExpandOperator> expand(new VarLengthExpandOperator());
  const SchemaPtr& input_schema = input->output_schema();
  VLM_ASSIGN(ExpandColumns columns, check_expand_spec(*input_schema, spec.expand, "VarLengthExpand"));
  if (spec.min_hops > spec.max_hops || spec.max_hops > kMaxVarLengthHops) {
    return make_error(code::kQueryRuntime,
                      std::string("VarLengthExpand: hops ") + hops_text(spec.min_hops, spec.max_hops) + " are out of range");
  }
  if (spec.expand.optional) {
    return make_error(code::kQueryRuntime, "VarLengthExpand: optional variable-length patterns are joined, not expanded");
  }
  if (spec.distinct_endpoints && (!spec.expand.rel_output.empty() || !spec.nodes_output.empty())) {
    return make_error(code::kQueryRuntime, "VarLengthExpand: distinct endpoints have no walk lists");
  }
  if (!spec.nodes_output.empty() && input_schema->GetFieldIndex(spec.nodes_output) >= 0) {
    return make_error(code::kQueryRuntime, "VarLengthExpand: column " + quote_name(spec.nodes_output) + " is already bound");
  }
  if (spec.sides.has_value() && (spec.sides->start == nullptr || spec.min_hops == 0 ||
                                 spec.expand.direction == ExpandDirection::kBoth)) {
    return make_error(code::kQueryRuntime,
                      "VarLengthExpand: a walk between two node stores needs the start's store, one direction and a step");
  }
  expand->from_index_ = columns.from_index;
  expand->to_existing_index_ = columns.to_existing_index;
  arrow::FieldVector fields = input_schema->fields();
  if (!spec.expand.rel_output.empty()) {
    fields.push_back(arrow::field(spec.expand.rel_output, arrow::list(arrow::uint64()), false));
  }
  if (!spec.nodes_output.empty()) fields.push_back(arrow::field(spec.nodes_output, arrow::list(arrow::uint64()), false));
  if (!spec.expand.to_output.empty()) fields.push_back(arrow::field(spec.expand.to_output, arrow::uint64(), false));
  expand->schema_ = arrow::schema(std::move(fields));
  expand->input_ = std::move(input);
  expand->spec_ = std::move(spec);
  return OperatorPtr(std::move(expand));
}

Status VarLengthExpandOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  state_ = std::make_shared<RunState>();
  state_->poll = WorkPoll("VarLengthExpand", &ctx);
  VLM_ASSIGN(state_->steps, WalkSteps::open(spec_, false));
  state_->vertex_bound = state_->steps.vertex_bound();
  return input_->open(ctx);
}

Result<BatchPtr> VarLengthExpandOperator::next_batch() {
  RunState& s = *state_;
  const bool with_eids = !spec_.expand.rel_output.empty();
  const bool with_nodes = !spec_.nodes_output.empty();
  const bool with_far = !spec_.expand.to_output.empty();
  const std::uint64_t limit = ctx_->limits.max_expansion_rows;
  const std::uint8_t end_side = spec_.sides.has_value() ? spec_.sides->end_side : 0;
  s.reset_output();

  // One row of output: the walk so far (`nodes`, `eids`) and its step `step_eid` to the walk
  // vertex `far`, or without a step (nullptr) the walk of no edges at `far`.
  auto emit = [&](std::uint64_t far, const std::uint64_t* step_eid) -> Status {
    if (++s.produced > limit) {
      return make_error(code::kQueryLimit, "variable-length expansion exceeded " + std::to_string(limit) + " rows");
    }
    s.rows.push_back(static_cast<std::uint64_t>(s.walk_row));
    if (with_far) s.far_nodes.push_back(s.steps.node(far));
    if (with_eids) {
      if (step_eid != nullptr) {
        s.list_eids.insert(s.list_eids.end(), s.eids.begin(), s.eids.end());
        s.list_eids.push_back(*step_eid);
      }
      s.eid_offsets.push_back(static_cast<std::int32_t>(s.list_eids.size()));
    }
    if (with_nodes) {
      if (step_eid != nullptr) {
        for (const std::uint64_t vertex : s.nodes) s.list_nodes.push_back(s.steps.node(vertex));
      }
      s.list_nodes.push_back(s.steps.node(far));
      s.node_offsets.push_back(static_cast<std::int32_t>(s.list_nodes.size()));
    }
    return Status::ok();
  };

  const auto full = [&s] { return s.rows.size() >= static_cast<std::size_t>(kBatchRows); };

  while (!full()) {
    if (s.walking) {
      // Resume the walk: try the next step of the deepest level.
      while (s.depth > 0 && !full()) {
        if (!s.poll.advance()) return s.poll.status();
        const std::size_t d = s.depth - 1;
        if (s.cursors[d] == s.levels[d].size()) {
          --s.depth;
          s.nodes.pop_back();
          if (!s.eids.empty()) s.eids.pop_back();
          continue;
        }
        const auto [far, eid] = s.levels[d][s.cursors[d]++];
        const std::size_t length = s.eids.size() + 1;
        if (length >= spec_.min_hops && s.steps.side(far) == end_side && (!s.target.has_value() || far == *s.target)) {
          VLM_TRY(emit(far, &eid));
        }
        if (length < spec_.max_hops) {
          s.eids.push_back(eid);
          s.push_level(far);
        }
      }
      if (s.depth == 0) s.walking = false;
      continue;
    }
    if (s.current == nullptr || s.next_row >= s.current->num_rows()) {
      if (!s.rows.empty()) break;  // the rows made belong to the batch in hand
      VLM_ASSIGN(s.current, input_->next_batch());
      s.next_row = 0;
      if (s.current == nullptr) return BatchPtr();
      continue;
    }
    const int64_t row = s.next_row++;
    const auto& from = static_cast<const arrow::UInt64Array&>(*s.current->column(from_index_));
    if (from.IsNull(row)) continue;
    s.target.reset();
    if (to_existing_index_ >= 0) {
      const auto& bound = static_cast<const arrow::UInt64Array&>(*s.current->column(to_existing_index_));
      if (bound.IsNull(row)) continue;
      // Between two stores a walk of at least one step only reaches nodes the index holds.
      if (s.steps.two_sided() && !s.steps.indexed(bound.Value(row))) continue;
      s.target = s.steps.vertex(bound.Value(row), end_side);
    }
    if (s.steps.two_sided() && !s.steps.indexed(from.Value(row))) continue;
    const std::uint64_t start = s.steps.vertex(from.Value(row), 0);
    s.walk_row = row;
    if (spec_.distinct_endpoints) {
      // Level by level over deduplicated frontiers: a node is an end when some walk of an
      // allowed length reaches it, whatever walk that is.
      if (s.frontier_stamp.size() < s.vertex_bound) {
        s.frontier_stamp.resize(s.vertex_bound, 0);
        s.end_stamp.resize(s.vertex_bound, 0);
      }
      const std::uint32_t ends = RunState::next_epoch(s.end_stamp, s.end_epoch);
      auto found_end = [&](std::uint64_t node) -> Status {
        if (s.steps.side(node) != end_side) return Status::ok();
        if (s.target.has_value() && node != *s.target) return Status::ok();
        if (node < s.end_stamp.size()) {
          if (s.end_stamp[node] == ends) return Status::ok();
          s.end_stamp[node] = ends;
        }
        return emit(node, nullptr);
      };
      if (spec_.min_hops == 0) VLM_TRY(found_end(start));
      s.frontier.assign(1, start);
      for (std::uint32_t hop = 1; hop <= spec_.max_hops && !s.frontier.empty(); ++hop) {
        const std::uint32_t level = RunState::next_epoch(s.frontier_stamp, s.frontier_epoch);
        s.next_frontier.clear();
        for (const std::uint64_t node : s.frontier) {
          if (!s.poll.advance()) return s.poll.status();
          s.steps.for_each(node, [&](std::uint64_t far, std::uint64_t) {
            if (s.frontier_stamp[far] == level) return;
            s.frontier_stamp[far] = level;
            s.next_frontier.push_back(far);
          });
        }
        if (hop >= spec_.min_hops) {
          for (const std::uint64_t node : s.next_frontier) VLM_TRY(found_end(node));
        }
        std::swap(s.frontier, s.next_frontier);
      }
      continue;
    }
    s.nodes.clear();
    s.eids.clear();
    s.depth = 0;
    if (spec_.min_hops == 0 && (!s.target.has_value() || start == *s.target)) VLM_TRY(emit(start, nullptr));
    if (spec_.max_hops > 0) {
      s.push_level(start);
      s.walking = true;
    }
  }

  arrow::ArrayVector extra;
  if (with_eids) {
    VLM_ASSIGN(auto list, uint64_list_column(s.eid_offsets, s.list_eids, "VarLengthExpand"));
    extra.push_back(std::move(list));
  }
  if (with_nodes) {
    VLM_ASSIGN(auto list, uint64_list_column(s.node_offsets, s.list_nodes, "VarLengthExpand"));
    extra.push_back(std::move(list));
  }
  if (with_far) extra.push_back(uint64_column(s.far_nodes));
  return assemble_rows(s.current, s.rows, schema_, std::move(extra), "VarLengthExpand");
}

std::string VarLengthExpandOperator::explain() const {
  const std::string hops = std::string("*").append(hops_text(spec_.min_hops, spec_.max_hops));
  std::string text = explain_expand("VarLengthExpand", spec_.expand, hops);
  if (spec_.distinct_endpoints) text += " distinct ends (frontier BFS)";
  return text;
}

}  // namespace velmora::exec
