#include "velmoradb/exec/shortest_path.h"

#include <algorithm>
#include <unordered_map>

#include "velmoradb/exec/expand_output.h"

namespace velmora::exec {

namespace {

// One side of a breadth-first search: per-vertex stamps of the search that reached a vertex,
// the vertex it was reached from and over which edge.
struct SearchSide {
  WalkSteps steps;
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint64_t> parent, parent_eid;
  std::vector<std::uint64_t> frontier, next;
  std::uint32_t level = 0;  // steps taken

  void resize(std::uint64_t bound) {
    if (stamp.size() >= bound) return;
    stamp.resize(bound, 0);
    parent.resize(bound, 0);
    parent_eid.resize(bound, 0);
  }
  void start(std::uint64_t node, std::uint32_t epoch) {
    stamp[node] = epoch;
    frontier.assign(1, node);
    level = 0;
  }
};

}  // namespace

struct ShortestPathOperator::RunState {
  SearchSide forward, backward;
  // One unit per frontier node expanded; a search it stops finds nothing, and next_batch
  // reports why.
  WorkPoll poll;
  std::uint64_t vertex_bound = 0;
  std::uint32_t epoch = 0;
  BatchPtr current;
  // The walk found for a row.
  std::vector<std::uint64_t> nodes, eids;

  std::uint32_t next_epoch() {
    if (++epoch == 0) {
      for (SearchSide* side : {&forward, &backward}) std::fill(side->stamp.begin(), side->stamp.end(), 0);
      epoch = 1;
    }
    return epoch;
  }

  // One shortest walk from walk vertex `source` to `target` of at least one edge when
  // `at_least_one`, at most `max_hops`; false when there is none.
  bool bidirectional(std::uint64_t source, std::uint64_t target, std::uint32_t max_hops, bool at_least_one) {
    nodes.clear();
    eids.clear();
    if (source >= vertex_bound || target >= vertex_bound) {
      // A vertex outside the index has no edges: only the walk of no edges can reach it.
      if (source == target && !at_least_one) nodes.push_back(source);
      return !nodes.empty();
    }
    if (source == target && !at_least_one) {
      nodes.push_back(source);
      return true;
    }
    const std::uint32_t e = next_epoch();
    forward.start(source, e);
    backward.start(target, e);
    while (forward.level + backward.level < max_hops) {
      // The smaller frontier grows by one level; a meeting found in it is a shortest walk.
      const bool grow_forward = forward.frontier.size() <= backward.frontier.size();
      SearchSide& side = grow_forward ? forward : backward;
      const SearchSide& other = grow_forward ? backward : forward;
      side.next.clear();
      std::optional<std::uint64_t> meeting;
      for (const std::uint64_t node : side.frontier) {
        if (!poll.advance()) return false;
        side.steps.for_each(node, [&](std::uint64_t far, std::uint64_t eid) {
          if (side.stamp[far] == e) return;
          side.stamp[far] = e;
          side.parent[far] = node;
          side.parent_eid[far] = eid;
          side.next.push_back(far);
          if (!meeting.has_value() && other.stamp[far] == e) meeting = far;
        });
        if (meeting.has_value()) break;
      }
      ++side.level;
      if (meeting.has_value()) {
        trace(source, target, *meeting);
        return true;
      }
      if (side.next.empty()) return false;
      std::swap(side.frontier, side.next);
    }
    return false;
  }

  // The walk through `meeting`: back along the forward parents to the source, then along the
  // backward parents to the target.
  void trace(std::uint64_t source, std::uint64_t target, std::uint64_t meeting) {
    for (std::uint64_t node = meeting; node != source;) {
      nodes.push_back(node);
      eids.push_back(forward.parent_eid[node]);
      node = forward.parent[node];
    }
    nodes.push_back(source);
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(eids.begin(), eids.end());
    for (std::uint64_t node = meeting; node != target;) {
      eids.push_back(backward.parent_eid[node]);
      node = backward.parent[node];
      nodes.push_back(node);
    }
  }

  // Breadth first over (node, steps so far capped at min_hops): the shortest walk of at least
  // `min_hops` edges, which may go round cycles. Used only where the shortest path may be too
  // short, so the state space ((min_hops + 1) per node) stays in a hash map.
  bool layered(std::uint64_t source, std::uint64_t target, std::uint32_t min_hops, std::uint32_t max_hops) {
    nodes.clear();
    eids.clear();
    const std::uint64_t width = min_hops + 1;
    auto key = [width](std::uint64_t node, std::uint32_t count) { return node * width + count; };
    struct Parent {
      std::uint64_t state;
      std::uint64_t eid;
    };
    std::unordered_map<std::uint64_t, Parent> parents;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> frontier{{source, 0}}, next;
    const std::uint64_t root = key(source, 0);
    parents.emplace(root, Parent{root, 0});
    std::optional<std::uint64_t> goal;
    if (min_hops == 0 && source == target) goal = root;
    for (std::uint32_t hop = 1; hop <= max_hops && !goal.has_value() && !frontier.empty(); ++hop) {
      next.clear();
      for (const auto& [node, count] : frontier) {
        if (!poll.advance()) return false;
        const std::uint64_t from_state = key(node, count);
        const std::uint32_t step_count = std::min(count + 1, min_hops);
        forward.steps.for_each(node, [&](std::uint64_t far, std::uint64_t eid) {
          const std::uint64_t state = key(far, step_count);
          if (!parents.emplace(state, Parent{from_state, eid}).second) return;
          next.emplace_back(far, step_count);
          if (!goal.has_value() && far == target && step_count == min_hops) goal = state;
        });
        if (goal.has_value()) break;
      }
      std::swap(frontier, next);
    }
    if (!goal.has_value()) return false;
    for (std::uint64_t state = *goal; state != root;) {
      const Parent& parent = parents.at(state);
      nodes.push_back(state / width);
      eids.push_back(parent.eid);
      state = parent.state;
    }
    nodes.push_back(source);
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(eids.begin(), eids.end());
    return true;
  }
};

Result<OperatorPtr> ShortestPathOperator::make(OperatorPtr input, VarLengthSpec spec) {
  std::unique_ptr<ShortestPathOperator> path(new ShortestPathOperator());
  const SchemaPtr& input_schema = input->output_schema();
  VLM_ASSIGN(ExpandColumns columns, check_expand_spec(*input_schema, spec.expand, "ShortestPath"));
  if (columns.to_existing_index < 0) {
    return make_error(code::kQueryRuntime, "ShortestPath: both ends must be bound");
  }
  if (spec.min_hops > spec.max_hops || spec.max_hops > kMaxVarLengthHops) {
    return make_error(code::kQueryRuntime,
                      std::string("ShortestPath: hops ") + hops_text(spec.min_hops, spec.max_hops) + " are out of range");
  }
  if (!spec.nodes_output.empty() && input_schema->GetFieldIndex(spec.nodes_output) >= 0) {
    return make_error(code::kQueryRuntime, "ShortestPath: column " + quote_name(spec.nodes_output) + " is already bound");
  }
  if (spec.sides.has_value() && (spec.sides->start == nullptr || spec.min_hops == 0 ||
                                 spec.expand.direction == ExpandDirection::kBoth)) {
    return make_error(code::kQueryRuntime,
                      "ShortestPath: a walk between two node stores needs the start's store, one direction and a step");
  }
  path->from_index_ = columns.from_index;
  path->to_index_ = columns.to_existing_index;
  arrow::FieldVector fields = input_schema->fields();
  if (!spec.expand.rel_output.empty()) {
    fields.push_back(arrow::field(spec.expand.rel_output, arrow::list(arrow::uint64()), false));
  }
  if (!spec.nodes_output.empty()) fields.push_back(arrow::field(spec.nodes_output, arrow::list(arrow::uint64()), false));
  path->schema_ = arrow::schema(std::move(fields));
  path->input_ = std::move(input);
  path->spec_ = std::move(spec);
  return OperatorPtr(std::move(path));
}

Status ShortestPathOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  state_ = std::make_shared<RunState>();
  state_->poll = WorkPoll("ShortestPath", &ctx);
  VLM_ASSIGN(state_->forward.steps, WalkSteps::open(spec_, false));
  VLM_ASSIGN(state_->backward.steps, WalkSteps::open(spec_, true));
  state_->vertex_bound = state_->forward.steps.vertex_bound();
  state_->forward.resize(state_->vertex_bound);
  state_->backward.resize(state_->vertex_bound);
  return input_->open(ctx);
}

Result<BatchPtr> ShortestPathOperator::next_batch() {
  RunState& s = *state_;
  const bool with_eids = !spec_.expand.rel_output.empty();
  const bool with_nodes = !spec_.nodes_output.empty();
  for (;;) {
    VLM_ASSIGN(s.current, input_->next_batch());
    if (s.current == nullptr) return BatchPtr();
    const auto& from = static_cast<const arrow::UInt64Array&>(*s.current->column(from_index_));
    const auto& to = static_cast<const arrow::UInt64Array&>(*s.current->column(to_index_));
    std::vector<std::uint64_t> rows, list_eids, list_nodes;
    std::vector<std::int32_t> eid_offsets{0}, node_offsets{0};
    for (int64_t row = 0; row < s.current->num_rows(); ++row) {
      if (from.IsNull(row) || to.IsNull(row)) continue;
      const WalkSteps& steps = s.forward.steps;
      std::uint64_t source = from.Value(row);
      std::uint64_t target = to.Value(row);
      if (steps.two_sided()) {
        // Between two stores every walk has a step, and its ends are nodes the index holds.
        if (!steps.indexed(source) || !steps.indexed(target)) continue;
        source = steps.vertex(source, 0);
        target = steps.vertex(target, spec_.sides->end_side);
      }
      // Both searches meet in the middle while any length from one up will do; a longer
      // minimum, or a walk back to where it started, needs the search that counts its steps.
      const bool simple = spec_.min_hops == 0 || (spec_.min_hops == 1 && source != target);
      const bool found = simple ? s.bidirectional(source, target, spec_.max_hops, spec_.min_hops == 1)
                                : s.layered(source, target, spec_.min_hops, spec_.max_hops);
      if (!s.poll.status().is_ok()) return s.poll.status();
      if (!found) continue;
      rows.push_back(static_cast<std::uint64_t>(row));
      list_eids.insert(list_eids.end(), s.eids.begin(), s.eids.end());
      eid_offsets.push_back(static_cast<std::int32_t>(list_eids.size()));
      for (const std::uint64_t vertex : s.nodes) list_nodes.push_back(steps.node(vertex));
      node_offsets.push_back(static_cast<std::int32_t>(list_nodes.size()));
    }
    if (rows.empty()) continue;
    arrow::ArrayVector extra;
    if (with_eids) {
      VLM_ASSIGN(auto list, uint64_list_column(eid_offsets, list_eids, "ShortestPath"));
      extra.push_back(std::move(list));
    }
    if (with_nodes) {
      VLM_ASSIGN(auto list, uint64_list_column(node_offsets, list_nodes, "ShortestPath"));
      extra.push_back(std::move(list));
    }
    return assemble_rows(s.current, rows, schema_, std::move(extra), "ShortestPath");
  }
}

std::string ShortestPathOperator::explain() const {
  const std::string hops = std::string("* SHORTEST ").append(hops_text(spec_.min_hops, spec_.max_hops));
  return explain_expand("ShortestPath", spec_.expand, hops) + " (bidirectional BFS)";
}

}  // namespace velmora::exec
