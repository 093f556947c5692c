/*
 * Tests StoreSnapshot on a Person node store written in two appends: ids 0-2 at lsn 1 and ids 3-4
 * at lsn 2. It covers visibility per snapshot lsn, whole columns indexed by position, and gather
 * with null and repeated ids. It also covers the errors for ids, unknown properties and adjacency,
 * an empty store, and a gapped manifest.
 */
#include "velmoradb/exec/store_snapshot.h"

#include <gtest/gtest.h>

#include "graph_operator_fixture.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::i64_array;
using velmora::testing::message_of;
using velmora::testing::str_array;

class StoreSnapshotTest : public velmora::testing::TempDirTest {
 protected:
  // Person: nids 0-2 at lsn 1, 3-4 at lsn 2.
  Store people() {
    GraphFixture graph(dir_);
    Store store = graph.node_store("Person");
    GraphFixture::append(store, batch_of({{"name", str_array({"ann", "bob", std::nullopt})}, {"age", i64_array({30, 40, 50})}}), 1);
    GraphFixture::append(store, batch_of({{"name", str_array({"cy", "di"})}, {"age", i64_array({std::nullopt, 20})}}), 2);
    return store;
  }
};

TEST_F(StoreSnapshotTest, VisibilityFollowsTheSnapshot) {
  Store store = people();
  struct Case {
    std::optional<std::uint64_t> lsn;
    std::vector<bool> visible;  // nids 0..5 (5 is outside the store)
  };
  // No snapshot shows all five ids, lsn 1 shows only the first append, lsn 0 shows none and lsn 2
  // shows both. Id 5 equals id_limit() and is never visible.
  for (const Case& c : {Case{std::nullopt, {true, true, true, true, true, false}},
                        Case{1, {true, true, true, false, false, false}},
                        Case{0, {false, false, false, false, false, false}},
                        Case{2, {true, true, true, true, true, false}}}) {
    auto snapshot = snapshot_of(store, c.lsn);
    ASSERT_TRUE(snapshot->ensure_visibility().is_ok());
    EXPECT_EQ(snapshot->id_limit(), 5u);
    for (std::uint64_t id = 0; id < c.visible.size(); ++id) {
      // value_or(99) only labels the no-snapshot case in failure messages.
      EXPECT_EQ(snapshot->visible(id), c.visible[id]) << "lsn " << c.lsn.value_or(99) << " id " << id;
    }
  }
}

TEST_F(StoreSnapshotTest, WholeColumnsAndGather) {
  auto snapshot = snapshot_of(people(), 1);
  EXPECT_EQ(snapshot->schema()->field(0)->name(), "nid");
  // At lsn 1 the column still holds all five stored rows, including ids 3 and 4, which are not
  // visible then: column() does not filter.
  auto ages = snapshot->column("age");
  ASSERT_TRUE(ages.is_ok());
  EXPECT_EQ(ages.value()->length(), 5);  // every stored row: positions are ids
  EXPECT_TRUE(ages.value()->Equals(*i64_array({30, 40, 50, std::nullopt, 20})));
  EXPECT_EQ(snapshot->column("age").value(), ages.value());  // loaded once

  // The ids repeat and include a null. gather returns one value per id in order, null for the null
  // id, and does not filter by visibility either (id 4 at lsn 1).
  auto ids = std::static_pointer_cast<arrow::UInt64Array>(u64_array({4, std::nullopt, 0, 4}));
  auto names = snapshot->gather("name", *ids, arrow::default_memory_pool());
  ASSERT_TRUE(names.is_ok()) << message_of(names);
  EXPECT_TRUE(names.value()->Equals(*str_array({"di", std::nullopt, "ann", "di"})));

  // Id 5 is past the column's five rows, so gather fails with kQueryRuntime.
  auto outside = snapshot->gather("name", *std::static_pointer_cast<arrow::UInt64Array>(u64_array({5})),
                                  arrow::default_memory_pool());
  ASSERT_FALSE(outside.is_ok());
  EXPECT_STREQ(outside.error().code, code::kQueryRuntime);

  auto unknown = snapshot->column("height");
  ASSERT_FALSE(unknown.is_ok());
  EXPECT_STREQ(unknown.error().code, code::kQueryUnknownProperty);
  EXPECT_EQ(unknown.error().message, "unknown property \"height\" of \"Person\"");
  EXPECT_FALSE(snapshot->adjacency().is_ok());  // a node store has none
}

TEST_F(StoreSnapshotTest, EmptyStoresAndManifestsWithGaps) {
  GraphFixture graph(dir_);
  // A store with no chunks: the schema falls back to the non-null id column, and nothing is
  // visible because id_limit() is 0.
  auto empty = snapshot_of(graph.node_store("Empty"), 3);
  EXPECT_EQ(empty->schema()->ToString(), "nid: uint64 not null");
  ASSERT_TRUE(empty->ensure_visibility().is_ok());
  EXPECT_FALSE(empty->visible(0));
  // The id column is in the fallback schema, so column() succeeds with an empty array.
  auto nids = empty->column("nid");
  ASSERT_TRUE(nids.is_ok());
  EXPECT_EQ(nids.value()->length(), 0);

  Store gapped = people();
  // Shifting the second chunk's start from 3 to 4 leaves a gap after id 2, which open() refuses.
  gapped.manifest.chunks[1].start += 1;
  auto refused = StoreSnapshot::open(gapped, std::nullopt);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_NE(refused.error().message.find("consecutive"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace velmora::exec
