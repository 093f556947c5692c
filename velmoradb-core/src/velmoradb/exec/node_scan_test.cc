/*
 * Tests NodeScanOperator over a Person store of five rows appended in two batches. It covers
 * visibility at a snapshot, the columns a scan returns, a pushed-down filter, its explain line and
 * the error for an unknown property.
 */
#include "velmoradb/exec/node_scan.h"

#include <gtest/gtest.h>

#include "graph_operator_fixture.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::i64_array;
using velmora::testing::message_of;
using velmora::testing::str_array;

class NodeScanTest : public velmora::testing::TempDirTest {
 protected:
  Store people() {
    GraphFixture graph(dir_);
    Store store = graph.node_store("Person");
    // The rows take ids 0 to 4 in append order. The case with LSN 1 shows that only this first
    // append is visible at sequence number 1.
    GraphFixture::append(store, batch_of({{"name", str_array({"ann", "bob", std::nullopt})}, {"age", i64_array({30, 40, 50})}}), 1);
    GraphFixture::append(store, batch_of({{"name", str_array({"cy", "di"})}, {"age", i64_array({std::nullopt, 20})}}), 2);
    return store;
  }
  static Cell text(const char* value) { return Cell{{}, {}, std::string(value), {}}; }
  static Cell int64(std::int64_t value) { return Cell{{}, {}, {}, value}; }
};

TEST_F(NodeScanTest, VisibleRowsWithTheAskedPropertiesOnly) {
  Store store = people();
  struct Case {
    std::optional<std::uint64_t> lsn;
    std::vector<Row> rows;
  };
  // With no LSN every row is visible, LSN 1 keeps the first three and LSN 0 none. The age column
  // was not asked for, so it never appears in the schema.
  const Case cases[] = {
      {std::nullopt, {{u(0), text("ann")}, {u(1), text("bob")}, {u(2), null_cell()}, {u(3), text("cy")}, {u(4), text("di")}}},
      {1, {{u(0), text("ann")}, {u(1), text("bob")}, {u(2), null_cell()}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    auto scan = NodeScanOperator::make(snapshot_of(store, c.lsn), "p", {"name"}, nullptr);
    ASSERT_TRUE(scan.is_ok()) << message_of(scan);
    EXPECT_EQ(scan.value()->output_schema()->ToString(), "p: uint64 not null\np.name: string");
    ExecContext ctx;
    EXPECT_EQ(drain(*scan.value(), ctx), c.rows);
    // drain reopens the scan, so the same rows come back a second time.
    EXPECT_EQ(drain(*scan.value(), ctx), c.rows);  // opened again, it starts over
  }
}

TEST_F(NodeScanTest, PushedDownPredicateAndExplain) {
  // With p.age > 25, ann (30), bob (40) and the unnamed row (50) pass. cy's null age and di's 20
  // are dropped.
  auto predicate = call("greater", {column_ref("p.age"), literal(std::make_shared<arrow::Int64Scalar>(25))});
  auto scan = NodeScanOperator::make(snapshot_of(people(), std::nullopt), "p", {"age"}, predicate);
  ASSERT_TRUE(scan.is_ok()) << message_of(scan);
  ExecContext ctx;
  EXPECT_EQ(drain(*scan.value(), ctx), (std::vector<Row>{{u(0), int64(30)}, {u(1), int64(40)}, {u(2), int64(50)}}));
  // rfind at position 0 checks only the prefix, leaving the filter's printed text unpinned.
  EXPECT_EQ(scan.value()->explain().rfind("NodeScan (p:Person) properties [age] filter ", 0), 0u) << scan.value()->explain();
}

TEST_F(NodeScanTest, UnknownPropertiesAreNamed) {
  // The error names the missing property and the store's label.
  auto scan = NodeScanOperator::make(snapshot_of(people(), std::nullopt), "p", {"name", "height"}, nullptr);
  ASSERT_FALSE(scan.is_ok());
  EXPECT_STREQ(scan.error().code, code::kQueryUnknownProperty);
  EXPECT_EQ(scan.error().message, "unknown property \"height\" of \"Person\"");
}

}  // namespace
}  // namespace velmora::exec
