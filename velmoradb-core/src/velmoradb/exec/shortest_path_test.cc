/*
 * Tests ShortestPathOperator against a plain breadth-first reference on a RandomGraph, checks its
 * schema, explain text and refused specs, and checks that a deadline stops a batch of many
 * searches. The main test feeds every ordered pair of visible nodes plus one row with a null
 * start. It runs the operator twice to compare the results, checks each walk's length against
 * shortest_walk and each of its steps against the graph, and checks that the set of returned pairs
 * equals the set the reference reaches.
 */
#include "velmoradb/exec/shortest_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "graph_operator_fixture.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::message_of;

using ShortestPathTest = velmora::testing::TempDirTest;

// The fewest edges of a walk from `a` to `b` of min..max edges, by plain breadth-first search
// over the sets of nodes that walks of exactly k edges reach.
std::optional<std::uint32_t> shortest_walk(const RandomGraph& graph, std::uint64_t a, std::uint64_t b,
                                           ExpandDirection direction, std::optional<std::uint64_t> lsn,
                                           std::uint32_t min_hops, std::uint32_t max_hops) {
  // reach holds the nodes at the end of some walk of exactly k edges, so at k = 0 it is just a;
  // walks that end at the same node collapse, which is enough because only reachability per length
  // matters.
  std::set<std::uint64_t> reach{a};
  for (std::uint32_t k = 0; k <= max_hops; ++k) {
    // The first k at or past min_hops that reaches b is the answer. For example, with kBoth, min 2
    // and a single edge a–b: k = 1 reaches b but is too short, k = 2 reaches only a, and k = 3
    // reaches b, so the answer is 3.
    if (k >= min_hops && reach.contains(b)) return k;
    std::set<std::uint64_t> next;
    for (const std::uint64_t node : reach) {
      for (const auto& step : graph.steps(node, direction, lsn)) next.insert(step.first);
    }
    // If reach becomes empty, the loop still runs up to max_hops and then returns nullopt.
    reach = std::move(next);
  }
  return std::nullopt;
}

VarLengthSpec path_spec(ExpandSpec expand, std::uint32_t min_hops, std::uint32_t max_hops) {
  VarLengthSpec spec;
  spec.expand = std::move(expand);
  spec.min_hops = min_hops;
  spec.max_hops = max_hops;
  // Asking for nodes_output makes each row a, b, r (eids), p (nodes), which is the column order
  // the tests index as row[0] to row[3].
  spec.nodes_output = "p";
  return spec;
}

TEST_F(ShortestPathTest, LengthsMatchAPlainSearchAndPathsAreWalksOfTheGraph) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 41, 14, 30);
  for (const auto direction : {ExpandDirection::kOut, ExpandDirection::kIn, ExpandDirection::kBoth}) {
    // Each case runs with no lsn and with lsn 1, and the visible nodes, the edge snapshot and the
    // reference steps all follow that lsn.
    for (const std::optional<std::uint64_t> lsn : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      // Minimums of 0 and 1 go to the search from both ends, and 2 and 3 go to the search over
      // (node, steps); 0..3 also admits the empty walk from a node to itself.
      for (const auto& [min_hops, max_hops] : {std::pair{1u, 4u}, std::pair{0u, 3u}, std::pair{2u, 5u}, std::pair{3u, 3u}}) {
        SCOPED_TRACE(std::string(expand_direction_name(direction)) + (lsn ? " at 1 " : " ") +
                     std::to_string(min_hops) + ".." + std::to_string(max_hops));
        const auto visible = graph.visible_nodes(lsn);
        std::vector<std::optional<std::uint64_t>> as, bs;
        for (const std::uint64_t a : visible) {
          for (const std::uint64_t b : visible) {
            as.push_back(a);
            bs.push_back(b);
          }
        }
        // A row with a null start must be dropped, so it never reaches the dereference of
        // row[0].u64 below or the found set.
        as.push_back(std::nullopt);
        bs.push_back(visible.front());
        ExpandSpec expand = spec_of("a", "r", "", "b", direction);
        expand.edges = snapshot_of(graph.edges, lsn);
        expand.to_nodes = snapshot_of(graph.nodes, lsn);
        auto op = ShortestPathOperator::make(BatchesSource::of(batch_of({{"a", u64_array(as)}, {"b", u64_array(bs)}})),
                                             path_spec(expand, min_hops, max_hops));
        ASSERT_TRUE(op.is_ok()) << message_of(op);
        ExecContext ctx;
        const auto rows = drain(*op.value(), ctx);
        // A second drain reopens the same operator, so equal rows show that ties resolve the same
        // way and that the search state reused across rows carries nothing over.
        EXPECT_EQ(drain(*op.value(), ctx), rows);  // ties go the same way every run

        std::set<std::pair<std::uint64_t, std::uint64_t>> found;
        std::size_t reachable = 0;
        for (const Row& row : rows) {
          const std::uint64_t a = *row[0].u64, b = *row[1].u64;
          const auto& eids = *row[2].list;
          const auto& nodes = *row[3].list;
          found.emplace(a, b);
          // Only the length is compared, because the operator may pick a different walk of the
          // same length than any the reference would.
          EXPECT_EQ(std::optional<std::uint32_t>(static_cast<std::uint32_t>(eids.size())),
                    shortest_walk(graph, a, b, direction, lsn, min_hops, max_hops)) << a << " -> " << b;
          ASSERT_EQ(nodes.size(), eids.size() + 1);
          EXPECT_EQ(nodes.front(), a);
          EXPECT_EQ(nodes.back(), b);
          for (std::size_t i = 0; i < eids.size(); ++i) {
            const auto steps = graph.steps(nodes[i], direction, lsn);
            // Each step must appear in the steps of the node before it as the pair (next node,
            // eid), under the same direction and lsn.
            EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair{nodes[i + 1], eids[i]}), steps.end())
                << "step " << i << " of " << a << " -> " << b;
          }
        }
        // Every pair the reference reaches must appear in the output, and no other pair may, which
        // checks for both missing and extra rows.
        for (const std::uint64_t a : visible) {
          for (const std::uint64_t b : visible) {
            const bool exists = shortest_walk(graph, a, b, direction, lsn, min_hops, max_hops).has_value();
            reachable += exists;
            EXPECT_EQ(found.contains({a, b}), exists) << a << " -> " << b;
          }
        }
        // This keeps the test from passing trivially when no pair is reachable at all.
        EXPECT_GT(reachable, 0u);
      }
    }
  }
}

TEST_F(ShortestPathTest, ExplainAndRefusedSpecs) {
  GraphFixture fixture(dir_);
  Store edges = fixture.edge_store("link");
  ExpandSpec expand = spec_of("a", "r", "", "b");
  expand.edges = snapshot_of(edges, std::nullopt);
  auto source = [] { return BatchesSource::of(batch_of({{"a", u64_array({0})}, {"b", u64_array({0})}})); };
  auto op = ShortestPathOperator::make(source(), path_spec(expand, 0, 3));
  ASSERT_TRUE(op.is_ok()) << message_of(op);
  EXPECT_EQ(op.value()->output_schema()->ToString(),
            "a: uint64\nb: uint64\nr: list<item: uint64> not null\np: list<item: uint64> not null");
  EXPECT_EQ(op.value()->explain(),
            "ShortestPath (a)-[r:link* SHORTEST 0..3]->(b) into bound b adjacency _adjacency.idx (bidirectional BFS)");
  ExecContext ctx;
  // With min 0 and a = b = 0, the single row has an empty r and a p holding just node 0.
  EXPECT_EQ(drain(*op.value(), ctx), (std::vector<Row>{{u(0), u(0), ids({}), ids({0})}}));  // the walk of no edges

  // With no fourth argument this spec names no existing end node; the other two specs are refused
  // for min above max and for a max of 99.
  ExpandSpec unbound = spec_of("a", "r", "c");
  unbound.edges = expand.edges;
  for (const auto& bad : {path_spec(unbound, 1, 2), path_spec(expand, 2, 1), path_spec(expand, 1, 99)}) {
    auto refused = ShortestPathOperator::make(source(), bad);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_STREQ(refused.error().code, code::kQueryRuntime);
  }
}

// Each row is a search of its own: many rows make one long call, which a passed deadline stops.
TEST_F(ShortestPathTest, StopsBetweenTheSearchesOfABatch) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 41, 14, 30);
  std::vector<std::optional<std::uint64_t>> as, bs;
  // The batch holds twice kPollWork rows, so the one next_batch call covers more searches than
  // kPollWork.
  for (std::uint64_t i = 0; i < 2 * kPollWork; ++i) {
    // For example, i = 0 pairs 0 with 3, and i = 1 pairs 1 with 8.
    as.push_back(i % 14);
    bs.push_back((i * 5 + 3) % 14);
  }
  for (const std::uint32_t min_hops : {1u, 3u}) {  // the search from both ends, and the one counting steps
    SCOPED_TRACE(min_hops);
    ExpandSpec expand = spec_of("a", "r", "", "b", ExpandDirection::kBoth);
    expand.edges = snapshot_of(graph.edges, std::nullopt);
    expand.to_nodes = snapshot_of(graph.nodes, std::nullopt);
    auto op = ShortestPathOperator::make(BatchesSource::of(batch_of({{"a", u64_array(as)}, {"b", u64_array(bs)}})),
                                         path_spec(expand, min_hops, 6));
    ASSERT_TRUE(op.is_ok()) << message_of(op);
    ExecContext ctx;
    ctx.deadline = QueryDeadline{SteadyClock::now(), std::chrono::seconds(2)};
    ASSERT_TRUE(op.value()->open(ctx).is_ok());
    auto next = op.value()->next_batch();
    ASSERT_FALSE(next.is_ok());
    EXPECT_EQ(next.error().message, "the query ran past its timeout of 2 s");
    ExecContext unhurried;
    // The same operator, drained under a context without a deadline, still returns rows after the
    // timed-out run.
    EXPECT_FALSE(drain(*op.value(), unhurried).empty());
  }
}

}  // namespace
}  // namespace velmora::exec
