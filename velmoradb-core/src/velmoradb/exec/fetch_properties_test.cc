/*
 * Tests FetchPropertiesOperator against a "Person" node store filled by two appends. One test
 * checks the output schema, explain() and the gathered rows, covering repeated, out-of-order and
 * null ids. The other checks the error codes for an unknown property and for a missing id column.
 */
#include "velmoradb/exec/fetch_properties.h"

#include <gtest/gtest.h>

#include "graph_operator_fixture.h"

namespace velmora::exec {
namespace {

using namespace velmora::exec::testing;
using velmora::testing::i64_array;
using velmora::testing::message_of;
using velmora::testing::str_array;

using FetchPropertiesTest = velmora::testing::TempDirTest;

// The rows show ann as id 0, bob as id 1 and cy as id 2, so id 2 is read from the second append.
// Id 2 is asked for twice, and the null id yields nulls in every column.
TEST_F(FetchPropertiesTest, GathersByIdInInputOrderWithNullsForNullIds) {
  GraphFixture graph(dir_);
  Store store = graph.node_store("Person");
  GraphFixture::append(store, batch_of({{"name", str_array({"ann", "bob"})}, {"age", i64_array({30, std::nullopt})}}), 1);
  GraphFixture::append(store, batch_of({{"name", str_array({"cy"})}, {"age", i64_array({7})}}), 2);
  auto fetch = FetchPropertiesOperator::make(ids_source({2, std::nullopt, 0, 1, 2}), snapshot_of(store, std::nullopt), "a",
                                             {{"name", "a.name"}, {"age", "years"}});
  ASSERT_TRUE(fetch.is_ok()) << message_of(fetch);
  // The input's "a" comes first, then the fetched columns under their output names and stored
  // types.
  EXPECT_EQ(fetch.value()->output_schema()->ToString(), "a: uint64\na.name: string\nyears: int64");
  // "name" has no alias because its output "a.name" equals "a" + "." + "name"; "years" differs, so
  // it is shown.
  EXPECT_EQ(fetch.value()->explain(), "FetchProperties a:Person [name, age AS years]");
  ExecContext ctx;
  const auto rows = drain(*fetch.value(), ctx);
  auto text = [](const char* value) { return Cell{{}, {}, std::string(value), {}}; };
  auto int64 = [](std::int64_t value) { return Cell{{}, {}, {}, value}; };
  // bob's stored null age stays null after the gather, just as a null id does.
  EXPECT_EQ(rows, (std::vector<Row>{{u(2), text("cy"), int64(7)},
                                    {null_cell(), null_cell(), null_cell()},
                                    {u(0), text("ann"), int64(30)},
                                    {u(1), text("bob"), null_cell()},
                                    {u(2), text("cy"), int64(7)}}));
}

// The store holds only "name", so asking for "age" fails as an unknown property; the source's id
// column is "a", so "b" fails as a runtime error.
TEST_F(FetchPropertiesTest, RefusesUnknownPropertiesAndNonIdColumns) {
  GraphFixture graph(dir_);
  Store store = graph.node_store("Person");
  GraphFixture::append(store, batch_of({{"name", str_array({"ann"})}}), 1);
  auto unknown = FetchPropertiesOperator::make(ids_source({0}), snapshot_of(store, std::nullopt), "a", {{"age", "a.age"}});
  ASSERT_FALSE(unknown.is_ok());
  EXPECT_STREQ(unknown.error().code, code::kQueryUnknownProperty);
  auto missing = FetchPropertiesOperator::make(ids_source({0}), snapshot_of(store, std::nullopt), "b", {{"name", "b.name"}});
  ASSERT_FALSE(missing.is_ok());
  EXPECT_STREQ(missing.error().code, code::kQueryRuntime);
}

}  // namespace
}  // namespace velmora::exec
