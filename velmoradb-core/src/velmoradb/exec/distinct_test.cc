/*
 * Tests of DistinctOperator over in-memory sources: which rows come out and in what order,
 * batch-by-batch streaming, schemas with no columns, list columns, the held-rows and memory
 * bounds, and a large batch in a scrambled order. Each test builds its operator through
 * DistinctOperator::make and drains it with the shared test helpers against the fixture's ctx_.
 */
#include "velmoradb/exec/distinct.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using DistinctTest = testing::ExecTest;

// Repeats within a batch, across batches, and nulls (equal to each other).
OperatorPtr rows() {
  // Three batches over (a, name). The first gives the new rows (1,x), (2,x) and (null,null). The
  // second gives (1,y) and (3,z), because (2,x) and (null,null) repeat. The third gives (null,w),
  // because (1,x) repeats. That makes six in all.
  return testing::source_of({{"a", arrow::uint64()}, {"name", arrow::utf8()}},
                            {{"[1, 1, 2, null]", R"(["x", "x", "x", null])"},
                             {"[2, 1, null, 3]", R"(["x", "y", null, "z"])"},
                             {"[1, null]", R"(["x", "w"])"}});
}

TEST_F(DistinctTest, FirstOccurrenceInInputOrder) {
  auto op = DistinctOperator::make(rows());
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  // Distinct only drops rows, so its schema is the input's, unchanged.
  EXPECT_TRUE(op.value()->output_schema()->Equals(*rows()->output_schema()));
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"a", arrow::uint64(), "[1, 2, null, 1, 3, null]"},
                                                  {"name", arrow::utf8(), R"(["x", "x", null, "y", "z", "w"])"},
                                              }));
}

TEST_F(DistinctTest, StreamsBatchByBatch) {
  auto op = DistinctOperator::make(rows());
  ASSERT_TRUE(op.is_ok());
  // open must come before next_batch; run_to_table does both on its own.
  ASSERT_TRUE(op.value()->open(ctx_).is_ok());
  // The first batch's new rows come out before the second batch is read.
  Result<BatchPtr> first = op.value()->next_batch();
  ASSERT_TRUE(first.is_ok());
  // Three rows, (1,x), (2,x) and (null,null), come from the first batch of four; its second (1,x)
  // is dropped.
  EXPECT_EQ(first.value()->num_rows(), 3);
}

TEST_F(DistinctTest, NoColumnsGiveOneRowAndEmptyGivesNone) {
  // A batch with no columns has only a row count, so all its rows are equal, and the six rows over
  // two batches give one.
  const BatchPtr three = arrow::RecordBatch::Make(arrow::schema({}), 3, arrow::ArrayVector{});
  auto op = DistinctOperator::make(testing::source(arrow::schema({}), {three, three}));
  ASSERT_TRUE(op.is_ok());
  auto batches = collect(*op.value(), ctx_);
  ASSERT_TRUE(batches.is_ok());
  // The second batch adds no new row and yields no batch at all: only batches that hold new rows
  // are emitted.
  ASSERT_EQ(batches.value().size(), 1u);
  EXPECT_EQ(batches.value()[0]->num_rows(), 1);

  // A single empty batch of one float column gives an empty table, not an error.
  auto empty = DistinctOperator::make(testing::source_of({{"a", arrow::float64()}}, {{"[]"}}));
  ASSERT_TRUE(empty.is_ok());
  auto table = testing::run_to_table(*empty.value(), ctx_);
  ASSERT_TRUE(table.is_ok());
  EXPECT_EQ(table.value()->num_rows(), 0);
}

// Paths and collected lists are grouped by their elements (Arrow's grouper takes no lists).
TEST_F(DistinctTest, ListColumns) {
  // Lists compare by their elements in order: [1,2] and [2,1] differ, a null list differs from an
  // empty one, and ["a"] differs from ["a", null]. Of the nine rows, six are new.
  auto input = testing::source_of(
      {{"p", arrow::list(arrow::uint64())}, {"names", arrow::list(arrow::utf8())}},
      {{"[[1, 2], [1, 2], [2, 1], null, [], [1, 2]]", R"([["a"], ["a"], ["a"], null, [], ["a", null]])"},
       {"[[1, 2], null, [1]]", R"([["a"], null, ["ab"]])"}});
  auto op = DistinctOperator::make(std::move(input));
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"p", arrow::list(arrow::uint64()), "[[1, 2], [2, 1], null, [], [1, 2], [1]]"},
                                                  {"names", arrow::list(arrow::utf8()), R"([["a"], ["a"], null, [], ["a", null], ["ab"]])"},
                                              }));
}

TEST_F(DistinctTest, DistinctRowsAreBounded) {
  // rows() has six distinct rows, one more than this bound of five, so the run fails with the
  // query-limit code once the sixth is held.
  ctx_.limits.max_held_rows = 5;
  auto op = DistinctOperator::make(rows());
  ASSERT_TRUE(op.is_ok());
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_FALSE(table.is_ok());
  EXPECT_STREQ(table.error().code, code::kQueryLimit);
  EXPECT_EQ(table.error().message, "Distinct: holds more than 5 distinct rows (max_held_rows)");
  // The limits are reset, so only the memory bound is in force for the second run.
  ctx_.limits = ExecLimits{};
  // With a one-byte memory bound and the default row limit, the run fails on memory, and its
  // message names max_memory_bytes.
  ctx_.limits.max_memory_bytes = 1;
  auto memory = DistinctOperator::make(rows());
  ASSERT_TRUE(memory.is_ok());
  auto over = testing::run_to_table(*memory.value(), ctx_);
  ASSERT_FALSE(over.is_ok());
  EXPECT_EQ(over.error().message, "Distinct: the query's memory passed 1 bytes (max_memory_bytes)");
}

}  // namespace
}  // namespace velmora::exec

namespace velmora::exec {
namespace {

// One batch of 200,000 rows holding each of 100,000 values twice, in an order the grouper's hash
// table does not follow: every value comes out once, where it first appears.
TEST_F(DistinctTest, LargeBatchesKeepEveryFirstOccurrence) {
  auto schema = arrow::schema({arrow::field("v", arrow::uint64())});
  arrow::UInt64Builder values;
  // 7919 shares no factor with 100,000, so rows 0..99,999 hold each value once in a scrambled
  // order, and rows 100,000..199,999 repeat that same sequence; for example, rows 1 and 100,001
  // both hold 7919.
  for (std::uint64_t row = 0; row < 200'000; ++row) ASSERT_TRUE(values.Append((row * 7919) % 100'000).ok());
  auto batch = arrow::RecordBatch::Make(schema, 200'000, {values.Finish().ValueOrDie()});
  auto op = DistinctOperator::make(std::make_unique<BatchSourceOperator>(schema, std::vector<BatchPtr>{batch}));
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  ASSERT_EQ(table.value()->num_rows(), 100'000);
  // The test reads chunk 0 only, so it expects all 100,000 rows there.
  auto column = std::static_pointer_cast<arrow::UInt64Array>(table.value()->column(0)->chunk(0));
  for (std::int64_t row = 0; row < 100'000; ++row) {
    // Output row i must equal input row i, because the first occurrence of every value lies in the
    // first half.
    ASSERT_EQ(column->Value(row), (static_cast<std::uint64_t>(row) * 7919) % 100'000) << row;
  }
}

}  // namespace
}  // namespace velmora::exec
