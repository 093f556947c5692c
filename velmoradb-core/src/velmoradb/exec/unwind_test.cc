/*
 * Runs UnwindOperator over small sources and compares whole result tables, and in one test pulls
 * batches by hand to see how long lists are split. The tests cover list and non-list values, a
 * literal list, a dropped list column and a refused output name.
 */
#include "velmoradb/exec/unwind.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using UnwindTest = testing::ExecTest;

OperatorPtr lists() {
  // Two batches: a list of two, an empty list, a null list; then a list holding a null.
  const auto type = arrow::list(arrow::int64());
  return testing::source_of({{"name", arrow::utf8()}, {"xs", type}},
                            {{R"(["a", "b", "c"])", "[[1, 2], [], null]"}, {R"(["d"])", "[[null, 7]]"}});
}

TEST_F(UnwindTest, RepeatsEachRowOncePerItemAndDropsEmptyAndNullLists) {
  auto op = UnwindOperator::make(lists(), column_ref("xs"), "x");
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  EXPECT_EQ(op.value()->explain(), "Unwind xs AS x");
  // Field 2 is the new column. It takes the item type int64, not the list type.
  EXPECT_TRUE(op.value()->output_schema()->field(2)->type()->Equals(*arrow::int64()));
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  // Row "b" (empty list) and row "c" (null list) are gone, and "a" and "d" each appear twice. xs
  // stays because nothing is dropped.
  testing::expect_tables_equal(
      table.value(), testing::expected_table({{"name", arrow::utf8(), R"(["a", "a", "d", "d"])"},
                                              {"xs", arrow::list(arrow::int64()), "[[1, 2], [1, 2], [null, 7], [null, 7]]"},
                                              {"x", arrow::int64(), "[1, 2, null, 7]"}}));
}

TEST_F(UnwindTest, AValueThatIsNoListIsOneItemAndNullNone) {
  auto op = UnwindOperator::make(testing::source_of({{"v", arrow::int64()}}, {{"[5, null, 6]"}}), column_ref("v"), "x");
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  // The null row gives no output row; for a non-list value, the new column repeats the input
  // value.
  testing::expect_tables_equal(table.value(), testing::expected_table({{"v", arrow::int64(), "[5, 6]"},
                                                                       {"x", arrow::int64(), "[5, 6]"}}));
}

TEST_F(UnwindTest, AConstantListRepeatsEveryRow) {
  auto items = testing::json_array(arrow::utf8(), R"(["p", "q"])");
  // The literal gives the same two-item list for every row, so each row appears twice, once for
  // "p" and once for "q".
  auto op = UnwindOperator::make(testing::source_of({{"v", arrow::int64()}}, {{"[1, 2]"}}),
                                 literal(std::make_shared<arrow::ListScalar>(items)), "s");
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({{"v", arrow::int64(), "[1, 1, 2, 2]"},
                                                                       {"s", arrow::utf8(), R"(["p", "q", "p", "q"])"}}));
}

TEST_F(UnwindTest, LongListsComeOutInBatchesOfAboutABatchEach) {
  // Three rows of 50,000 items each: the first two rows make one batch, the third another.
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto& items = static_cast<arrow::Int64Builder&>(*lists.value_builder());
  for (int row = 0; row < 3; ++row) {
    ASSERT_TRUE(lists.Append().ok());
    // Each item encodes its row as value / 100,000, so later each output row can be checked
    // against its name.
    for (int i = 0; i < 50'000; ++i) ASSERT_TRUE(items.Append(row * 100'000 + i).ok());
  }
  std::shared_ptr<arrow::Array> xs;
  ASSERT_TRUE(lists.Finish(&xs).ok());
  auto names = testing::json_array(arrow::utf8(), R"(["a", "b", "c"])");
  auto schema = arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("xs", xs->type())});
  auto op = UnwindOperator::make(testing::source(schema, {arrow::RecordBatch::Make(schema, 3, {names, xs})}),
                                 column_ref("xs"), "x", "xs");
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  EXPECT_EQ(op.value()->output_schema()->ToString(), "name: string\nx: int64");
  ASSERT_TRUE(op.value()->open(ctx_).is_ok());
  std::vector<std::int64_t> sizes;
  for (;;) {
    auto batch = op.value()->next_batch();
    ASSERT_TRUE(batch.is_ok()) << batch.error().message;
    if (batch.value() == nullptr) break;
    sizes.push_back(batch.value()->num_rows());
    const auto& name = static_cast<const arrow::StringArray&>(*batch.value()->column(0));
    const auto& x = static_cast<const arrow::Int64Array&>(*batch.value()->column(1));
    for (std::int64_t i = 0; i < x.length(); ++i) {
      // Checks that every item stays paired with its own row's name, even where a batch boundary
      // falls.
      ASSERT_EQ(name.GetString(i), std::string(1, static_cast<char>('a' + x.Value(i) / 100'000)));
    }
  }
  // Rows 0 and 1 together reach the item bound and make 100,000 rows; row 2 follows alone.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{100'000, 50'000}));
}

TEST_F(UnwindTest, RefusesAColumnNameAlreadyBound) {
  // "name" is already an input column, so make refuses to bind it again.
  auto op = UnwindOperator::make(lists(), column_ref("xs"), "name");
  ASSERT_FALSE(op.is_ok());
  EXPECT_NE(op.error().message.find("already bound"), std::string::npos);
}

}  // namespace
}  // namespace velmora::exec
