/*
 * Tests run HashAggregateOperator over small in-memory sources and compare whole output tables.
 * They cover every aggregate per group, the keyless single row, unsigned, boolean and list keys,
 * sum overflow, and the group, value and memory limits. They also cover cancellation during open,
 * refused input types, schema and explain before open, and distinct counting over a batch large
 * enough to be grouped in pieces. rows() and kAggregates are shared by several tests.
 */
#include "velmoradb/exec/hash_aggregate.h"

#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using testing::ColumnValues;
using HashAggregateTest = testing::ExecTest;
using F = AggregateFunction;

const auto i64 = arrow::int64();
const auto f64 = arrow::float64();
const auto str = arrow::utf8();

// Groups a, b, null and c (in order of first appearance), over two batches.
OperatorPtr rows() {
  // Group a takes rows 0 and 2 of the first batch and row 1 of the second, so its x values are 1,
  // 3 and 1. The null group's x is 5 in both batches, and c has only a null x.
  return testing::source_of({{"g", str}, {"x", i64}, {"f", f64}, {"s", str}},
                            {{R"(["a", "b", "a", null])", "[1, null, 3, 5]", "[1.5, 2.0, null, 0.5]", R"(["p", "q", null, "r"])"},
                             {R"(["b", "a", "c", null])", "[4, 1, null, 5]", "[null, 1.0, 3.0, 0.5]", R"(["z", "a", "m", null])"}});
}

OperatorPtr no_rows() {
  return testing::source_of({{"g", str}, {"x", i64}, {"f", f64}, {"s", str}}, {{"[]", "[]", "[]", "[]"}});
}

// DISTINCT is tried on count, sum and collect over the same column x.
const std::vector<Aggregate> kAggregates = {
    {F::kCountStar, false, "", "n"},         {F::kCount, false, "x", "count_x"},
    {F::kSum, false, "x", "sum_x"},          {F::kSum, false, "f", "sum_f"},
    {F::kMin, false, "x", "min_x"},          {F::kMax, false, "x", "max_x"},
    {F::kMin, false, "s", "min_s"},          {F::kMax, false, "s", "max_s"},
    {F::kAvg, false, "x", "avg_x"},          {F::kCollect, false, "x", "xs"},
    {F::kCount, true, "x", "distinct_x"},    {F::kSum, true, "x", "sum_distinct_x"},
    {F::kCollect, true, "x", "distinct_xs"},
};

Result<std::shared_ptr<arrow::Table>> aggregate(OperatorPtr input, std::vector<std::string> keys,
                                                std::vector<Aggregate> aggregates, ExecContext& ctx) {
  VLM_ASSIGN(OperatorPtr op, HashAggregateOperator::make(std::move(input), std::move(keys), std::move(aggregates)));
  return testing::run_to_table(*op, ctx);
}

TEST_F(HashAggregateTest, EveryAggregatePerGroupInOrderOfFirstAppearance) {
  // Traced per group: null has x 5 twice, so sum_x is 10, distinct_x is 1 and sum_distinct_x is 5.
  // c has no x, so count_x is 0, sum_x is 0, min_x, max_x and avg_x are null, and xs is []. Group
  // a has f = 1.5, null and 1.0, so sum_f is 2.5.
  auto table = aggregate(rows(), {"g"}, kAggregates, ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"g", str, R"(["a", "b", null, "c"])"},
                                                  {"n", i64, "[3, 2, 2, 1]"},
                                                  {"count_x", i64, "[3, 1, 2, 0]"},
                                                  {"sum_x", i64, "[5, 4, 10, 0]"},
                                                  {"sum_f", f64, "[2.5, 2.0, 1.0, 3.0]"},
                                                  {"min_x", i64, "[1, 4, 5, null]"},
                                                  {"max_x", i64, "[3, 4, 5, null]"},
                                                  {"min_s", str, R"(["a", "q", "r", "m"])"},
                                                  {"max_s", str, R"(["p", "z", "r", "m"])"},
                                                  {"avg_x", f64, "[1.6666666666666667, 4.0, 5.0, null]"},
                                                  {"xs", arrow::list(i64), "[[1, 3, 1], [4], [5, 5], []]"},
                                                  {"distinct_x", i64, "[2, 1, 1, 0]"},
                                                  {"sum_distinct_x", i64, "[4, 4, 5, 0]"},
                                                  {"distinct_xs", arrow::list(i64), "[[1, 3], [4], [5], []]"},
                                              }));
}

TEST_F(HashAggregateTest, WithoutKeysExactlyOneRow) {
  const std::vector<Aggregate> aggregates = {{F::kCountStar, false, "", "n"}, {F::kCount, false, "x", "c"},
                                             {F::kSum, false, "x", "s"},      {F::kMin, false, "s", "lo"},
                                             {F::kAvg, false, "x", "a"},      {F::kCollect, false, "x", "xs"},
                                             {F::kCount, true, "x", "d"}};
  // Each case names an input source and the one row it must produce.
  const struct {
    OperatorPtr (*input)();
    std::vector<ColumnValues> expected;
  } cases[] = {
      {rows,
       {{"n", i64, "[8]"}, {"c", i64, "[6]"}, {"s", i64, "[19]"}, {"lo", str, R"(["a"])"},
        {"a", f64, "[3.1666666666666665]"}, {"xs", arrow::list(i64), "[[1, 3, 5, 4, 1, 5]]"}, {"d", i64, "[4]"}}},
      {no_rows,
       {{"n", i64, "[0]"}, {"c", i64, "[0]"}, {"s", i64, "[0]"}, {"lo", str, "[null]"},
        {"a", f64, "[null]"}, {"xs", arrow::list(i64), "[[]]"}, {"d", i64, "[0]"}}},
  };
  for (const auto& c : cases) {
    auto table = aggregate(c.input(), {}, aggregates, ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    testing::expect_tables_equal(table.value(), testing::expected_table(c.expected));
  }
  // With a key, an empty input gives no rows. It still has 8 columns: g plus the 7 aggregates.
  auto empty_grouped = aggregate(no_rows(), {"g"}, aggregates, ctx_);
  ASSERT_TRUE(empty_grouped.is_ok());
  EXPECT_EQ(empty_grouped.value()->num_rows(), 0);
  EXPECT_EQ(empty_grouped.value()->num_columns(), 8);
}

TEST_F(HashAggregateTest, IdKeysAndOtherValueTypes) {
  auto input = testing::source_of({{"a", arrow::uint64()}, {"b", arrow::uint64()}, {"ok", arrow::boolean()},
                                   {"id", arrow::uint64()}, {"n", arrow::int32()}},
                                  {{"[1, 1, 2, 1, null]", "[7, 8, 7, 7, 7]", "[true, false, null, true, false]",
                                    "[18446744073709551615, 3, 4, 5, 6]", "[1, 2, 3, 4, 5]"}});
  // (1, 7) takes rows 0 and 3, so sum_n is 1+4 = 5 and max_id keeps the full UInt64 maximum. The
  // null a forms its own group, where distinct_a is 0 because the null value is skipped. In group
  // (2, 7), ok is null, so min_ok and max_ok are null.
  auto table = aggregate(std::move(input), {"a", "b"},
                         {{F::kMin, false, "ok", "min_ok"}, {F::kMax, false, "ok", "max_ok"},
                          {F::kMax, false, "id", "max_id"}, {F::kSum, false, "n", "sum_n"},
                          {F::kCount, true, "a", "distinct_a"}},
                         ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"a", arrow::uint64(), "[1, 1, 2, null]"},
                                                  {"b", arrow::uint64(), "[7, 8, 7, 7]"},
                                                  {"min_ok", arrow::boolean(), "[true, false, null, false]"},
                                                  {"max_ok", arrow::boolean(), "[true, false, null, false]"},
                                                  {"max_id", arrow::uint64(), "[18446744073709551615, 3, 4, 6]"},
                                                  {"sum_n", i64, "[5, 2, 3, 5]"},
                                                  {"distinct_a", i64, "[1, 1, 1, 0]"},
                                              }));
}

TEST_F(HashAggregateTest, ListKeysComeOutAsTheyCameIn) {
  auto input = testing::source_of({{"p", arrow::list(arrow::uint64())}, {"x", i64}},
                                  {{"[[1, 2], [3], [1, 2]]", "[1, 2, 3]"}, {"[null, [3], []]", "[4, 5, 6]"}});
  // [1, 2] sums rows 0 and 2 to 4, [3] sums 2 and 5 to 7, the null list is its own group with 4,
  // and [] gives 6.
  auto table = aggregate(std::move(input), {"p"}, {{F::kSum, false, "x", "s"}}, ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"p", arrow::list(arrow::uint64()), "[[1, 2], [3], null, []]"},
                                                  {"s", i64, "[4, 7, 4, 6]"},
                                              }));
}

TEST_F(HashAggregateTest, SumOverflowIsARuntimeError) {
  // The Int64 maximum comes in the first batch and 1 in the second, so the overflow happens while
  // folding across batches.
  auto input = testing::source_of({{"x", i64}}, {{"[9223372036854775807]"}, {"[1]"}});
  auto table = aggregate(std::move(input), {}, {{F::kSum, false, "x", "s"}}, ctx_);
  ASSERT_FALSE(table.is_ok());
  EXPECT_STREQ(table.error().code, code::kQueryRuntime);
  EXPECT_EQ(table.error().message, "HashAggregate: sum overflows Int64");
}

TEST_F(HashAggregateTest, GroupsAndCollectedValuesAreBounded) {
  // rows() has four groups, so the second batch, which brings group c, passes the limit of 3.
  ctx_.limits.max_held_rows = 3;
  auto groups = aggregate(rows(), {"g"}, {{F::kCountStar, false, "", "n"}}, ctx_);
  ASSERT_FALSE(groups.is_ok());
  EXPECT_STREQ(groups.error().code, code::kQueryLimit);
  EXPECT_EQ(groups.error().message, "HashAggregate: holds more than 3 groups (max_held_rows)");
  // The first batch holds 3 non-null s values, and the second brings 3 more, passing the limit.
  auto values = aggregate(rows(), {}, {{F::kCollect, false, "s", "all"}}, ctx_);
  ASSERT_FALSE(values.is_ok());
  EXPECT_STREQ(values.error().code, code::kQueryLimit);
  ctx_.limits = ExecLimits{};
  // A 1-byte memory limit fails at the first per-batch check.
  ctx_.limits.max_memory_bytes = 1;
  auto memory = aggregate(rows(), {"g"}, {{F::kCountStar, false, "", "n"}}, ctx_);
  ASSERT_FALSE(memory.is_ok());
  EXPECT_EQ(memory.error().message, "HashAggregate: the query's memory passed 1 bytes (max_memory_bytes)");
}

// The aggregate reads its whole input when opened: a cancellation stops that read at the next
// batch, not at the end of the input.
TEST_F(HashAggregateTest, StopsReadingItsInputWhenCancelled) {
  const BatchPtr batch = testing::make_batch({{"g", str, R"(["a", "b"])"}, {"x", i64, "[1, 2]"}});
  CancelToken token;
  // The test expects open to stop with kQueryStopped after only 4 of the 40 batches are handed
  // out.
  auto input = std::make_unique<testing::CancellingSource>(testing::repeated(batch, 40), &token, 4);
  const testing::CancellingSource& read = *input;
  auto op = HashAggregateOperator::make(std::move(input), {"g"}, {{F::kSum, false, "x", "sum_x"}});
  ASSERT_TRUE(op.is_ok());
  ctx_.cancel = &token;
  const Status opened = op.value()->open(ctx_);
  ASSERT_FALSE(opened.is_ok());
  EXPECT_STREQ(opened.error().code, code::kQueryStopped);
  EXPECT_EQ(read.handed_out(), 4u);
}

// Each case must fail in make, with kQueryType and the exact message.
TEST_F(HashAggregateTest, RefusesInputsAnAggregateDoesNotTake) {
  const struct {
    Aggregate aggregate;
    std::string message;
  } cases[] = {
      {{F::kSum, false, "s", "bad"}, "HashAggregate: sum does not take values of type string (column \"s\")"},
      {{F::kAvg, false, "s", "bad"}, "HashAggregate: avg does not take values of type string (column \"s\")"},
      {{F::kMin, false, "xs", "bad"}, "HashAggregate: min does not take values of type list<item: int64> (column \"xs\")"},
      {{F::kCount, false, "nope", "bad"}, "HashAggregate: no input column \"nope\""},
  };
  for (const auto& c : cases) {
    auto input = testing::source_of({{"s", str}, {"xs", arrow::list(i64)}}, {});
    auto op = HashAggregateOperator::make(std::move(input), {}, {c.aggregate});
    ASSERT_FALSE(op.is_ok());
    EXPECT_STREQ(op.error().code, code::kQueryType);
    EXPECT_EQ(op.error().message, c.message);
  }
}

TEST_F(HashAggregateTest, SchemaAndPlanBeforeOpen) {
  // Schema and explain are available straight after make, without open.
  auto op = HashAggregateOperator::make(rows(), {"g"}, {{F::kCountStar, false, "", "n"}, {F::kCollect, true, "s", "ss"}});
  ASSERT_TRUE(op.is_ok());
  EXPECT_EQ(op.value()->output_schema()->ToString(), "g: string\nn: int64\nss: list<item: string>");
  EXPECT_EQ(op.value()->explain(), "HashAggregate by g: count(*) AS n, collect(DISTINCT s) AS ss");
}

}  // namespace
}  // namespace velmora::exec

namespace velmora::exec {
namespace {

// A batch large enough that the grouper takes its new keys a mini-batch at a time: 50,000 groups
// of two values each, every value appearing twice.
OperatorPtr many_values() {
  auto schema = arrow::schema({arrow::field("g", arrow::uint64()), arrow::field("v", arrow::uint64())});
  arrow::UInt64Builder groups;
  arrow::UInt64Builder values;
  // Rows r and r + 100,000 are identical. Group k holds the values 2k and 2k + 1, each twice.
  for (std::uint64_t row = 0; row < 200'000; ++row) {
    EXPECT_TRUE(groups.Append((row % 100'000) / 2).ok());
    EXPECT_TRUE(values.Append(row % 100'000).ok());
  }
  auto batch = arrow::RecordBatch::Make(schema, 200'000, {groups.Finish().ValueOrDie(), values.Finish().ValueOrDie()});
  return std::make_unique<BatchSourceOperator>(schema, std::vector<BatchPtr>{batch});
}

TEST_F(HashAggregateTest, DistinctCountsEveryValueOfLargeBatches) {
  // 100,000 distinct values out of 200,000 non-null ones.
  auto overall = aggregate(many_values(), {}, {{F::kCount, true, "v", "n"}, {F::kCount, false, "v", "all"}}, ctx_);
  ASSERT_TRUE(overall.is_ok()) << overall.error().message;
  EXPECT_EQ(overall.value()->column(0)->GetScalar(0).ValueOrDie()->ToString(), "100000");
  EXPECT_EQ(overall.value()->column(1)->GetScalar(0).ValueOrDie()->ToString(), "200000");
  auto grouped = aggregate(many_values(), {"g"}, {{F::kCount, true, "v", "n"}}, ctx_);
  ASSERT_TRUE(grouped.is_ok()) << grouped.error().message;
  ASSERT_EQ(grouped.value()->num_rows(), 50'000);
  // Column 1 holds the per-group distinct counts, since column 0 is the key g.
  auto counts = arrow::compute::Sum(grouped.value()->column(1)).ValueOrDie();
  EXPECT_EQ(counts.scalar()->ToString(), "100000");  // two distinct values in each of 50,000 groups
}

}  // namespace
}  // namespace velmora::exec
