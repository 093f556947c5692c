/*
 * Checks VarLengthExpandOperator against a plain recursive walk enumerator over random graphs.
 * Hand-built graphs then cover bound end nodes, walks between two node stores, output spanning
 * many batches, the expansion row limit, refused specs, explain text, and cancellation of walks
 * that never produce a row. Expected rows come from the same walks in both modes: every walk, or
 * with distinct ends only the first walk for each (start, end) pair. Results are sorted before
 * comparison, so the order in which the operator emits rows is not tested.
 */
#include "velmoradb/exec/var_length_expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "graph_operator_fixture.h"
#include "velmoradb/exec/node_scan.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::message_of;

using VarLengthExpandTest = velmora::testing::TempDirTest;

std::vector<Row> sorted(std::vector<Row> rows) {
  // The operator's depth-first order can differ from the enumerator's, so rows are compared as
  // sorted multisets.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Every walk of min..max edges from `start`, by plain recursion over the visible edges.
void enumerate_walks(const RandomGraph& graph, std::uint64_t start, ExpandDirection direction,
                     std::optional<std::uint64_t> lsn, std::uint32_t min_hops, std::uint32_t max_hops,
                     const std::function<void(const std::vector<std::uint64_t>&, const std::vector<std::uint64_t>&)>& visit) {
  std::vector<std::uint64_t> nodes{start}, eids;
  std::function<void()> walk = [&] {
    // A walk is reported before it is extended, so with min 0 the start itself is reported as a
    // walk of no edges.
    if (eids.size() >= min_hops) visit(nodes, eids);
    if (eids.size() == max_hops) return;
    // graph.steps gives the steps visible at lsn in the given direction, matching the snapshots
    // the operator reads.
    for (const auto& [far, eid] : graph.steps(nodes.back(), direction, lsn)) {
      nodes.push_back(far);
      eids.push_back(eid);
      walk();
      nodes.pop_back();
      eids.pop_back();
    }
  };
  walk();
}

struct Hops {
  std::uint32_t min, max;
};

// Builds a single-store spec; sides is left empty.
VarLengthSpec var_spec(ExpandSpec expand, Hops hops, std::string nodes_output, bool distinct) {
  VarLengthSpec spec;
  spec.expand = std::move(expand);
  spec.min_hops = hops.min;
  spec.max_hops = hops.max;
  spec.nodes_output = std::move(nodes_output);
  spec.distinct_endpoints = distinct;
  return spec;
}

TEST_F(VarLengthExpandTest, WalksMatchABruteForceEnumerator) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 29, 8, 20);
  // The adjacency must come from the kStoredWithTail source, so this graph tests walks through
  // that path.
  ASSERT_EQ(snapshot_of(graph.edges, std::nullopt)->adjacency().value()->source, StoreAdjacency::Source::kStoredWithTail);
  for (const auto direction : {ExpandDirection::kOut, ExpandDirection::kIn, ExpandDirection::kBoth}) {
    // Each case runs both at the latest state and at lsn 1, with snapshots and enumerator limited
    // to the same lsn.
    for (const std::optional<std::uint64_t> lsn : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      // The ranges include min 0 (the start alone) and an exact length (3..3).
      for (const Hops hops : {Hops{0, 2}, Hops{1, 3}, Hops{2, 3}, Hops{3, 3}}) {
        SCOPED_TRACE(std::string(expand_direction_name(direction)) + (lsn ? " at 1 " : " ") +
                     std::to_string(hops.min) + ".." + std::to_string(hops.max));
        auto nodes = snapshot_of(graph.nodes, lsn);
        auto edges = snapshot_of(graph.edges, lsn);
        std::vector<Row> want_walks, want_ends;
        std::set<std::pair<std::uint64_t, std::uint64_t>> ends;
        for (const std::uint64_t a : graph.visible_nodes(lsn)) {
          enumerate_walks(graph, a, direction, lsn, hops.min, hops.max, [&](const auto& walk_nodes, const auto& walk_eids) {
            // The row order a, r, p, b matches the output schema: input column, eid list, node
            // list, end node.
            want_walks.push_back({u(a), ids(walk_eids), ids(walk_nodes), u(walk_nodes.back())});
            // Distinct mode expects each (start, end) pair once, whichever walk reached it first.
            if (ends.emplace(a, walk_nodes.back()).second) want_ends.push_back({u(a), u(walk_nodes.back())});
          });
        }
        // Keeps the comparison from passing on two empty sets.
        ASSERT_FALSE(want_walks.empty());
        for (const bool distinct : {false, true}) {
          // In distinct mode the rel and node list outputs are left empty, since make refuses
          // lists together with distinct ends.
          ExpandSpec expand = spec_of("a", distinct ? "" : "r", "b", "", direction);
          expand.edges = edges;
          expand.to_nodes = nodes;
          auto op = VarLengthExpandOperator::make(NodeScanOperator::make(nodes, "a", {}, nullptr).value(),
                                                  var_spec(expand, hops, distinct ? "" : "p", distinct));
          ASSERT_TRUE(op.is_ok()) << message_of(op);
          ExecContext ctx;
          EXPECT_EQ(sorted(drain(*op.value(), ctx)), sorted(distinct ? want_ends : want_walks)) << "distinct " << distinct;
        }
      }
    }
  }
}

TEST_F(VarLengthExpandTest, BoundFarEndsKeepOnlyWalksEndingThere) {
  GraphFixture fixture(dir_);
  RandomGraph graph(fixture, 31, 6, 14);
  const auto visible = graph.visible_nodes(std::nullopt);
  std::vector<std::optional<std::uint64_t>> as, bs;
  for (const std::uint64_t a : visible) {
    for (const std::uint64_t b : visible) {
      as.push_back(a);
      bs.push_back(b);
    }
  }
  // A row with a null start must give nothing, because the operator skips null start nodes.
  as.push_back(std::nullopt);
  bs.push_back(0);
  for (const bool distinct : {false, true}) {
    std::vector<Row> want;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const std::uint64_t a : visible) {
      enumerate_walks(graph, a, ExpandDirection::kBoth, std::nullopt, 1, 3, [&](const auto& walk_nodes, const auto& walk_eids) {
        const std::uint64_t b = walk_nodes.back();
        // b is the bound column, not a new one, so output rows are a, b, then the eid list.
        if (!distinct) want.push_back({u(a), u(b), ids(walk_eids)});
        else if (seen.emplace(a, b).second) want.push_back({u(a), u(b)});
      });
    }
    ASSERT_FALSE(want.empty());
    ExpandSpec expand = spec_of("a", distinct ? "" : "r", "", "b", ExpandDirection::kBoth);
    expand.edges = snapshot_of(graph.edges, std::nullopt);
    expand.to_nodes = snapshot_of(graph.nodes, std::nullopt);
    auto source = BatchesSource::of(batch_of({{"a", u64_array(as)}, {"b", u64_array(bs)}}));
    auto op = VarLengthExpandOperator::make(std::move(source), var_spec(expand, {1, 3}, "", distinct));
    ASSERT_TRUE(op.is_ok()) << message_of(op);
    ExecContext ctx;
    EXPECT_EQ(sorted(drain(*op.value(), ctx)), sorted(want)) << "distinct " << distinct;
  }
}

// A complete directed graph on 6 nodes with a self-loop each: 6^k walks of k edges from every
// node, far more than one batch holds, so the walk stops and resumes between batches.
// Person -livesIn-> City, whose ids overlap: a walk never reads a City's id as a Person's. A
// directed walk ends at its first step; an undirected one alternates between the stores.
TEST_F(VarLengthExpandTest, WalksBetweenTwoStoresKeepEachIdInItsStore) {
  GraphFixture fixture(dir_);
  Store people = fixture.node_store("Person");
  Store cities = fixture.node_store("City");
  Store lives = fixture.edge_store("livesIn");
  GraphFixture::append(people, batch_of({{"age", velmora::testing::i64_array({1, 2, 3})}}), 1);
  // Person ids 0 to 2 and City ids 0 to 1 overlap, so a walk that read one store's id as the
  // other's would show as wrong rows.
  GraphFixture::append(cities, batch_of({{"size", velmora::testing::i64_array({10, 20})}}), 1);
  GraphFixture::append_edges(lives, {0, 1, 2}, {0, 0, 1}, 1);  // eids 0, 1, 2
  const auto person_nodes = snapshot_of(people, std::nullopt);
  const auto city_nodes = snapshot_of(cities, std::nullopt);
  // Without alternate nothing steps from side 1, so the "two steps" case is empty. With alternate,
  // person 0 goes to city 0 and back to person 0 or 1, and person 2 goes to city 1 and back to
  // person 2.
  const struct {
    const char* name;
    bool alternate;
    Hops hops;
    std::uint8_t end_side;
    std::vector<Row> walks;  // (a, eids, nodes, b)
  } cases[] = {
      {"directed to cities", false, {1, 3}, 1,
       {{u(0), ids({0}), ids({0, 0}), u(0)}, {u(1), ids({1}), ids({1, 0}), u(0)}, {u(2), ids({2}), ids({2, 1}), u(1)}}},
      {"directed, two steps", false, {2, 3}, 1, {}},
      {"undirected back to people", true, {2, 2}, 0,
       {{u(0), ids({0, 0}), ids({0, 0, 0}), u(0)}, {u(0), ids({0, 1}), ids({0, 0, 1}), u(1)},
        {u(1), ids({1, 0}), ids({1, 0, 0}), u(0)}, {u(1), ids({1, 1}), ids({1, 0, 1}), u(1)},
        {u(2), ids({2, 2}), ids({2, 1, 2}), u(2)}}},
      {"undirected, odd lengths end in cities", true, {1, 2}, 1,
       {{u(0), ids({0}), ids({0, 0}), u(0)}, {u(1), ids({1}), ids({1, 0}), u(0)}, {u(2), ids({2}), ids({2, 1}), u(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool distinct : {false, true}) {
      std::vector<Row> want;
      std::set<std::pair<Cell, Cell>> ends;
      for (const Row& walk : c.walks) {
        if (!distinct) want.push_back(walk);
        else if (ends.emplace(walk[0], walk[3]).second) want.push_back({walk[0], walk[3]});
      }
      ExpandSpec expand = spec_of("a", distinct ? "" : "r", "b", "", ExpandDirection::kOut);
      expand.edges = snapshot_of(lives, std::nullopt);
      // to_nodes must be the store on the end side: people when end_side is 0, cities otherwise.
      expand.to_nodes = c.end_side == 0 ? person_nodes : city_nodes;
      VarLengthSpec spec = var_spec(expand, c.hops, distinct ? "" : "p", distinct);
      spec.sides = WalkSides{person_nodes, city_nodes, c.alternate, c.end_side};
      // Starts are Person ids 0, 1 and 2 on side 0.
      auto op = VarLengthExpandOperator::make(ids_source({0, 1, 2}), std::move(spec));
      ASSERT_TRUE(op.is_ok()) << message_of(op);
      ExecContext ctx;
      EXPECT_EQ(sorted(drain(*op.value(), ctx)), sorted(want)) << "distinct " << distinct;
    }
  }
}

TEST_F(VarLengthExpandTest, LongExpansionsSpanBatchesAndStopAtTheRowBound) {
  GraphFixture fixture(dir_);
  Store nodes = fixture.node_store("Node");
  Store edges = fixture.edge_store("link");
  GraphFixture::append(nodes, batch_of({{"k", u64_array({0, 1, 2, 3, 4, 5})}}), 1);
  std::vector<std::uint64_t> src, dst;
  for (std::uint64_t a = 0; a < 6; ++a) {
    for (std::uint64_t b = 0; b < 6; ++b) {
      src.push_back(a);
      dst.push_back(b);
    }
  }
  // 36 edges: every ordered pair of the 6 nodes, self-loops included, so each node has 6 steps
  // out.
  GraphFixture::append_edges(edges, src, dst, 1);
  auto make = [&] {
    ExpandSpec expand = spec_of("a", "r", "b");
    expand.edges = snapshot_of(edges, std::nullopt);
    expand.to_nodes = snapshot_of(nodes, std::nullopt);
    auto scan = NodeScanOperator::make(expand.to_nodes, "a", {}, nullptr);
    auto op = VarLengthExpandOperator::make(std::move(scan).value(), var_spec(expand, {1, 6}, "", false));
    EXPECT_TRUE(op.is_ok()) << message_of(op);
    return std::move(op).value();
  };
  auto op = make();
  ExecContext ctx;
  auto batches = collect(*op, ctx);
  ASSERT_TRUE(batches.is_ok()) << message_of(batches);
  // With more than one batch, the walk must stop and resume, which the row count and the distinct
  // walk set then check.
  EXPECT_GT(batches.value().size(), 1u);
  std::uint64_t rows = 0;
  std::set<std::pair<std::uint64_t, std::vector<std::uint64_t>>> walks;
  for (const BatchPtr& batch : batches.value()) {
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      // Keyed by start and eid list: a walk emitted twice across a resume would collapse into one
      // entry.
      walks.emplace(cell_of(*batch->column(0), i).u64.value(), cell_of(*batch->column(1), i).list.value());
    }
    rows += static_cast<std::uint64_t>(batch->num_rows());
  }
  // Walks of 1 to 6 edges from one start number 6^1 + ... + 6^6 = 55,986, so six starts give
  // 335,916 rows.
  const std::uint64_t per_start = 6 + 36 + 216 + 1296 + 7776 + 46656;
  EXPECT_EQ(rows, 6 * per_start);
  EXPECT_EQ(walks.size(), rows);  // no walk twice

  auto bounded = make();
  ExecContext small;
  // The count passes 1000 long before the walks end, so make succeeds and collect fails with
  // kQueryLimit.
  small.limits.max_expansion_rows = 1000;
  auto refused = collect(*bounded, small);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_STREQ(refused.error().code, code::kQueryLimit);
  EXPECT_EQ(refused.error().message, "variable-length expansion exceeded 1000 rows");
}

TEST_F(VarLengthExpandTest, ExplainAndRefusedSpecs) {
  GraphFixture fixture(dir_);
  Store edges = fixture.edge_store("link");
  ExpandSpec expand = spec_of("a", "r", "b");
  expand.edges = snapshot_of(edges, std::nullopt);
  auto op = VarLengthExpandOperator::make(ids_source({0}), var_spec(expand, {1, 3}, "p", false));
  ASSERT_TRUE(op.is_ok()) << message_of(op);
  // a comes from the source and may be null; the columns the operator adds are declared not null.
  EXPECT_EQ(op.value()->output_schema()->ToString(),
            "a: uint64\nr: list<item: uint64> not null\np: list<item: uint64> not null\nb: uint64 not null");
  EXPECT_EQ(op.value()->explain(), "VarLengthExpand (a)-[r:link*1..3]->(b) adjacency _adjacency.idx");
  ExecContext ctx;
  EXPECT_TRUE(drain(*op.value(), ctx).empty());  // an empty edge store has no walks of an edge or more

  // Refused in turn: min above max, max 65 above kMaxVarLengthHops, distinct ends while expand
  // still asks for the rel list "r", and node list name "a", which is already bound.
  for (const auto& bad : {var_spec(expand, {3, 2}, "", false), var_spec(expand, {1, 65}, "", false),
                          var_spec(expand, {1, 2}, "", true), var_spec(expand, {1, 2}, "a", false)}) {
    auto refused = VarLengthExpandOperator::make(ids_source({0}), bad);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_STREQ(refused.error().code, code::kQueryRuntime);
  }
}

// Walks of up to 64 edges over a complete graph toward a node no edge reaches: 5^64 walks and
// not one row, so only the polls inside the walk can stop it.
TEST_F(VarLengthExpandTest, WalksThatNeverEndWhereWantedStillStop) {
  GraphFixture fixture(dir_);
  Store nodes = fixture.node_store("Node");
  Store edges = fixture.edge_store("link");
  GraphFixture::append(nodes, batch_of({{"k", u64_array({0, 1, 2, 3, 4, 5})}}), 1);
  std::vector<std::uint64_t> src, dst;
  // Only nodes 0 to 4 get edges, so node 5, the bound end, is never reached and no row is ever
  // produced.
  for (std::uint64_t a = 0; a < 5; ++a) {
    for (std::uint64_t b = 0; b < 5; ++b) {
      src.push_back(a);
      dst.push_back(b);
    }
  }
  GraphFixture::append_edges(edges, src, dst, 1);
  for (const bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "distinct ends" : "walks");
    ExpandSpec expand = spec_of("a", "", "", "b");
    expand.edges = snapshot_of(edges, std::nullopt);
    expand.to_nodes = snapshot_of(nodes, std::nullopt);
    // In distinct mode frontiers hold at most five nodes per level, so one row does little work; 2
    // * kPollWork rows give the polls enough work to reach the token.
    std::vector<std::optional<std::uint64_t>> from(distinct ? 2 * kPollWork : 1, 0), to(from.size(), 5);
    auto source = BatchesSource::of(batch_of({{"a", u64_array(from)}, {"b", u64_array(to)}}));
    auto op = VarLengthExpandOperator::make(std::move(source), var_spec(expand, {1, kMaxVarLengthHops}, "", distinct));
    ASSERT_TRUE(op.is_ok()) << message_of(op);
    int checks = 0;
    // The token reports cancellation on its third check, with a zero interval so that every poll
    // consults it.
    CancelToken token(
        [&checks] { return ++checks == 3; }, std::chrono::nanoseconds(0));
    ExecContext ctx;
    ctx.cancel = &token;
    ASSERT_TRUE(op.value()->open(ctx).is_ok());
    auto next = op.value()->next_batch();
    ASSERT_FALSE(next.is_ok());
    EXPECT_EQ(next.error().message, "the query was cancelled");
    // Three checks within a single next_batch call show that polling inside the walk, not batch
    // boundaries, stopped it.
    EXPECT_EQ(checks, 3);  // polled again and again within the one call
  }
}

}  // namespace
}  // namespace velmora::exec
