#include "velmoradb/query/engine.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "test_support.h"

namespace velmora::query {
namespace {

using velmora::testing::batch_of;
using velmora::testing::GraphFixture;
using velmora::testing::message_of;
using velmora::testing::u64_array;

using EngineLimitsTest = velmora::testing::TempDirTest;

// A complete directed graph on 6 nodes with a self-loop each: 55,986 walks of 1 to 6 edges
// from every node, each a path of up to 7 nodes.
void complete_graph(GraphFixture& fixture) {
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
  GraphFixture::append_edges(edges, src, dst, 1);
}

std::uint64_t rows_of(const QueryResult& result) {
  std::uint64_t rows = 0;
  for (const auto& batch : result.batches) rows += static_cast<std::uint64_t>(batch->num_rows());
  return rows;
}

// The rows of walks hold lists: far below the row bound they pass the memory bound, which
// stops them, while the same walks counted hold almost nothing and pass it.
TEST_F(EngineLimitsTest, PathRowsAreHeldToTheMemoryBound) {
  GraphFixture fixture(dir_);
  complete_graph(fixture);
  const std::string bundle = fixture.bundle().root.string();
  QueryOptions options;
  options.class_iri_prefix = "http://example.org/";
  constexpr std::uint64_t kWalks = 6 * (6 + 36 + 216 + 1296 + 7776 + 46656);

  const char* paths = "MATCH p = (a:Node)-[:link*1..6]->(b:Node) RETURN nodes(p) AS p, rels(p) AS r";
  auto whole = run_query(bundle, paths, options);
  ASSERT_TRUE(whole.is_ok()) << message_of(whole);
  EXPECT_EQ(rows_of(whole.value()), kWalks);

  // More than a batch of walks holds at once, far less than all their rows hold.
  options.limits.max_memory_bytes = 16 << 20;
  ASSERT_LT(kWalks, options.limits.max_expansion_rows);
  auto bounded = run_query(bundle, paths, options);
  ASSERT_FALSE(bounded.is_ok());
  EXPECT_STREQ(bounded.error().code, code::kQueryLimit);
  EXPECT_NE(bounded.error().message.find("the query's memory passed 16777216 bytes (max_memory_bytes)"),
            std::string::npos)
      << bounded.error().message;

  auto counted = run_query(bundle, "MATCH (a:Node)-[:link*1..6]->(b:Node) RETURN count(*) AS n", options);
  ASSERT_TRUE(counted.is_ok()) << message_of(counted);
  auto n = counted.value().batches.at(0)->column(0)->GetScalar(0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->ToString(), std::to_string(kWalks));
}

// A result of plain rows is held to the bound too: the rows a query hands back are memory it uses.
TEST_F(EngineLimitsTest, TheResultIsHeldToTheMemoryBound) {
  GraphFixture fixture(dir_);
  Store nodes = fixture.node_store("Node");
  std::vector<std::uint64_t> keys(200000);
  for (std::uint64_t i = 0; i < keys.size(); ++i) keys[i] = i;
  GraphFixture::append(nodes, batch_of({{"k", velmora::testing::u64_values(keys)}}), 1);
  QueryOptions options;
  options.class_iri_prefix = "http://example.org/";
  options.limits.max_memory_bytes = 1 << 20;
  // k + 1 is computed, so its rows are the query's own memory, not the chunk file's pages.
  auto bounded = run_query(fixture.bundle().root.string(), "MATCH (n:Node) RETURN n.k + 1 AS k", options);
  ASSERT_FALSE(bounded.is_ok());
  EXPECT_STREQ(bounded.error().code, code::kQueryLimit);
  EXPECT_NE(bounded.error().message.find("(max_memory_bytes)"), std::string::npos) << bounded.error().message;
}

}  // namespace
}  // namespace velmora::query
