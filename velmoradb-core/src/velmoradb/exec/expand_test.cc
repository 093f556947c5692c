/*
 * Tests ExpandOperator over on-disk graphs built by the shared graph fixture. A random graph is
 * checked against its edge list in every direction and at two snapshots. A tiny graph covers
 * self-loops, far-node visibility, bound far ends, OPTIONAL rows, plan text and refused specs. A
 * last test stops at a deadline inside a batch. Rows are sorted before they are compared, so only
 * the multiset of output rows is checked.
 */
#include "velmoradb/exec/expand.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph_operator_fixture.h"
#include "velmoradb/exec/node_scan.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::message_of;

using ExpandTest = velmora::testing::TempDirTest;

// Sorting both sides turns each comparison into multiset equality, leaving the operator's step
// order out of the test.
std::vector<Row> sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Every visible node expanded one hop, against the edge list filtered by hand.
TEST_F(ExpandTest, MatchesTheEdgeListInEveryDirectionAndSnapshot) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 17, 12, 60);
  for (const auto direction : {ExpandDirection::kOut, ExpandDirection::kIn, ExpandDirection::kBoth}) {
    // With no LSN everything is read; with LSN 1 the snapshot at 1 is read, and the fixture's
    // visible_nodes and steps give the expected rows for it.
    for (const std::optional<std::uint64_t> lsn : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      auto nodes = snapshot_of(graph.nodes, lsn);
      auto scan = NodeScanOperator::make(nodes, "a", {}, nullptr);
      ASSERT_TRUE(scan.is_ok());
      ExpandSpec spec = spec_of("a", "r", "b", "", direction);
      spec.edges = snapshot_of(graph.edges, lsn);
      // The far end's store is the node snapshot too, so a step to a node not visible at that LSN
      // is dropped on both sides.
      spec.to_nodes = nodes;
      auto expand = ExpandOperator::make(std::move(scan).value(), spec);
      ASSERT_TRUE(expand.is_ok()) << message_of(expand);
      // Without optional, the new columns are not nullable.
      EXPECT_EQ(expand.value()->output_schema()->ToString(), "a: uint64 not null\nr: uint64 not null\nb: uint64 not null");
      std::vector<Row> want;
      for (const std::uint64_t a : graph.visible_nodes(lsn)) {
        // The expected rows are (a, eid, b) for each visible node and visible step, the same
        // layout as the output schema.
        for (const auto& [b, eid] : graph.steps(a, direction, lsn)) want.push_back({u(a), u(eid), u(b)});
      }
      ExecContext ctx;
      // The context's snapshot_lsn matches the LSN the stores were opened at.
      ctx.snapshot_lsn = lsn;
      EXPECT_EQ(sorted(drain(*expand.value(), ctx)), sorted(want))
          << expand_direction_name(direction) << " at " << (lsn ? "1" : "none");
    }
  }
}

// A tiny graph where each rule shows: 0->1, 1->1 (a self-loop), 2->0, 0->3 (3 appended later).
class ExpandRulesTest : public ExpandTest {
 protected:
  void SetUp() override {
    ExpandTest::SetUp();
    GraphFixture fixture(dir_);
    nodes_ = fixture.node_store("Node");
    edges_ = fixture.edge_store("link");
    // Nodes 0..2 come at LSN 1 and node 3 at LSN 2. The four edges all come at LSN 1, with eids
    // 0..3 in the listed order.
    GraphFixture::append(nodes_, batch_of({{"k", u64_array({10, 11, 12})}}), 1);
    GraphFixture::append(nodes_, batch_of({{"k", u64_array({13})}}), 2);
    GraphFixture::append_edges(edges_, {0, 1, 2, 0}, {1, 1, 0, 3}, 1);
  }
  std::vector<Row> run(OperatorPtr input, ExpandSpec spec, std::optional<std::uint64_t> lsn = std::nullopt) {
    // Both stores are read at the same LSN, so far nodes are filtered by the same snapshot as the
    // edges.
    spec.edges = snapshot_of(edges_, lsn);
    spec.to_nodes = snapshot_of(nodes_, lsn);
    auto expand = ExpandOperator::make(std::move(input), spec);
    EXPECT_TRUE(expand.is_ok()) << message_of(expand);
    if (!expand.is_ok()) return {};
    ExecContext ctx;
    return sorted(drain(*expand.value(), ctx));
  }
  Store nodes_, edges_;
};

TEST_F(ExpandRulesTest, SelfLoopsComeOnceEitherWay) {
  // From node 1 under kBoth, the out run gives eid 1 to node 1. The in run gives eid 0 from node 0
  // and skips the self-loop eid 1. The rows are (1,0,0) and (1,1,1).
  const auto rows = run(ids_source({1}), spec_of("a", "r", "b", "", ExpandDirection::kBoth));
  EXPECT_EQ(rows, (std::vector<Row>{{u(1), u(0), u(0)}, {u(1), u(1), u(1)}}));
}

TEST_F(ExpandRulesTest, FarNodesMustBeVisible) {
  const ExpandSpec spec = spec_of("a", "", "b");
  // From node 0 outward: eid 0 reaches node 1 and eid 3 reaches node 3 with no LSN. At LSN 1, edge
  // 3 is visible but its far node is not.
  EXPECT_EQ(run(ids_source({0}), spec), (std::vector<Row>{{u(0), u(1)}, {u(0), u(3)}}));
  EXPECT_EQ(run(ids_source({0}), spec, 1), (std::vector<Row>{{u(0), u(1)}}));  // node 3 comes at 2
}

TEST_F(ExpandRulesTest, BoundFarEndsAndOptionalRows) {
  auto pairs = [] {
    // The pairs (a, b): (0,1) has edge 0, (0,2) has none, (2,0) has edge 2, and the rows with a
    // null on either side walk nothing.
    return BatchesSource::of(batch_of({{"a", u64_array({0, 0, 2, std::nullopt, 1})}, {"b", u64_array({1, 2, 0, 0, std::nullopt})}}));
  };
  EXPECT_EQ(run(pairs(), spec_of("a", "r", "", "b")),
            (std::vector<Row>{{u(0), u(1), u(0)}, {u(2), u(0), u(2)}}));
  // With optional, every row without a match comes out once with a null r, so the three misses
  // join the two matches.
  EXPECT_EQ(run(pairs(), spec_of("a", "r", "", "b", ExpandDirection::kOut, true)),
            (std::vector<Row>{{null_cell(), u(0), null_cell()},
                              {u(0), u(1), u(0)},
                              {u(0), u(2), null_cell()},
                              {u(1), null_cell(), null_cell()},
                              {u(2), u(0), u(2)}}));
  // OPTIONAL with a new far end: nullable columns, unmatched rows once.
  auto spec = spec_of("a", "", "c", "", ExpandDirection::kOut, true);
  // No to_nodes is set here, so far nodes are not checked for visibility.
  spec.edges = snapshot_of(edges_, std::nullopt);
  auto expand = ExpandOperator::make(ids_source({3, 0}), spec);
  ASSERT_TRUE(expand.is_ok());
  // Optional makes the new far column nullable.
  EXPECT_EQ(expand.value()->output_schema()->ToString(), "a: uint64\nc: uint64");
  ExecContext ctx;
  // Node 3 has no outgoing edge, so it gives a single row with a null far end.
  EXPECT_EQ(sorted(drain(*expand.value(), ctx)), (std::vector<Row>{{u(0), u(1)}, {u(0), u(3)}, {u(3), null_cell()}}));
}

TEST_F(ExpandRulesTest, ExplainAndRefusedSpecs) {
  ExpandSpec spec = spec_of("a", "r", "b", "", ExpandDirection::kIn);
  spec.edges = snapshot_of(edges_, std::nullopt);
  spec.to_nodes = snapshot_of(nodes_, std::nullopt);
  auto expand = ExpandOperator::make(ids_source({0}), spec);
  ASSERT_TRUE(expand.is_ok());
  EXPECT_EQ(expand.value()->explain(), "Expand (a)<-[r:link]-(b:Node) adjacency _adjacency.idx");
  // The plan tree indents the input source under the expand.
  EXPECT_EQ(explain_tree(*expand.value()), "Expand (a)<-[r:link]-(b:Node) adjacency _adjacency.idx\n  Batches\n");

  auto no_column = spec;
  no_column.from_column = "z";
  auto dup = spec;
  dup.to_output = "a";
  auto both = spec;
  both.to_existing = "a";
  auto node_store = spec;
  node_store.edges = snapshot_of(nodes_, std::nullopt);
  // Each of these is refused at make: a from column that doesn't exist, a new far column named
  // like an input column, a bound and a new far end together, and a node store given as the edges.
  for (const ExpandSpec* bad : {&no_column, &dup, &both, &node_store}) {
    auto refused = ExpandOperator::make(ids_source({0}), *bad);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_STREQ(refused.error().code, code::kQueryRuntime);
  }
}

// Rows whose steps all miss the bound far end make no output, so the expansion goes through its
// whole input batch in one call; past the deadline it stops inside that batch.
TEST_F(ExpandTest, StopsInsideABatchThatMakesNoRows) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 17, 12, 60);
  // Every row binds far end 999 and no step reaches it, so the whole batch of 2*kPollWork rows is
  // walked in one call with no output.
  std::vector<std::optional<std::uint64_t>> from(2 * kPollWork), to(2 * kPollWork, 999);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = i % 12;
  ExpandSpec spec = spec_of("a", "r", "", "b");
  spec.edges = snapshot_of(graph.edges, std::nullopt);
  auto expand = ExpandOperator::make(BatchesSource::of(batch_of({{"a", u64_array(from)}, {"b", u64_array(to)}})), spec);
  ASSERT_TRUE(expand.is_ok()) << message_of(expand);
  ExecContext ctx;
  // The deadline is 10 ms from now, and the work poll notices it while still inside the batch.
  ctx.deadline = QueryDeadline{SteadyClock::now(), std::chrono::milliseconds(10)};
  ASSERT_TRUE(expand.value()->open(ctx).is_ok());
  auto next = expand.value()->next_batch();
  ASSERT_FALSE(next.is_ok());
  EXPECT_STREQ(next.error().code, code::kQueryStopped);
  EXPECT_EQ(next.error().message, "the query ran past its timeout of 0.01 s");
  ExecContext unhurried;
  // A fresh context without a deadline runs to the end with no rows, since every row misses.
  EXPECT_TRUE(drain(*expand.value(), unhurried).empty());
}

}  // namespace
}  // namespace velmora::exec
