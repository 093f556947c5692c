/*
 * Tests LimitOperator over a seven-row source split into three batches, wrapped so each case can
 * count how many times the limit pulled its input.
 */
#include "velmoradb/exec/limit.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using LimitTest = testing::ExecTest;

// Counts the batches its consumer pulls.
class CountingOperator final : public Operator {
 public:
  // pulls_ points at a counter the test owns, which must outlive the operator.
  CountingOperator(OperatorPtr input, int* pulls) : input_(std::move(input)), pulls_(pulls) {}
  const SchemaPtr& output_schema() const override { return input_->output_schema(); }
  Status open(ExecContext& ctx) override { return input_->open(ctx); }
  Result<BatchPtr> next_batch() override {
    // Counts every call, including the final one that returns the end of the stream.
    ++*pulls_;
    return input_->next_batch();
  }
  std::string explain() const override { return "Counting"; }

 private:
  OperatorPtr input_;
  int* pulls_;
};

// Rows 0..6 in batches of 2, 3 and 2.
OperatorPtr numbers(int* pulls) {
  return std::make_unique<CountingOperator>(
      testing::source_of({{"n", arrow::int64()}}, {{"[0, 1]"}, {"[2, 3, 4]"}, {"[5, 6]"}}), pulls);
}

TEST_F(LimitTest, SkipsThenPassesAcrossBatchBoundaries) {
  // Pull counts follow from the limit stopping its input. With skip 1 and limit 3, [0, 1] yields
  // [1] and [2, 3, 4] yields [2, 3], reaching 3, so the loop ends without a third pull. Cases that
  // never reach the limit read all three batches and the end, giving 4. A limit of 0 never pulls.
  const struct {
    std::uint64_t skip;
    std::optional<std::uint64_t> limit;
    std::string expected;
    int pulls;  // batches read from the input, the end of stream included
  } cases[] = {
      {0, std::nullopt, "[0, 1, 2, 3, 4, 5, 6]", 4},
      {0, 3, "[0, 1, 2]", 2},
      {1, 3, "[1, 2, 3]", 2},
      {2, 2, "[2, 3]", 2},
      {4, std::nullopt, "[4, 5, 6]", 4},
      {6, 10, "[6]", 4},
      {7, 1, "[]", 4},
      {100, std::nullopt, "[]", 4},
      {0, 0, "[]", 0},
      {3, 0, "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("skip " + std::to_string(c.skip) + " limit " + (c.limit ? std::to_string(*c.limit) : "none"));
    int pulls = 0;
    // Each case builds a fresh source and counter, so no counts or cursors carry over between
    // cases.
    LimitOperator op(numbers(&pulls), c.skip, c.limit);
    auto table = testing::run_to_table(op, ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    testing::expect_tables_equal(table.value(), testing::expected_table({{"n", arrow::int64(), c.expected}}));
    EXPECT_EQ(pulls, c.pulls);
  }
}

// run_to_table runs the same operator twice. Because open resets skipped_ and passed_, the second
// round yields [1, 2] again instead of nothing.
TEST_F(LimitTest, StartsOverOnASecondOpen) {
  int pulls = 0;
  LimitOperator op(numbers(&pulls), 1, 2);
  EXPECT_EQ(op.explain(), "Limit skip 1 limit 2");
  for (int round = 0; round < 2; ++round) {
    auto table = testing::run_to_table(op, ctx_);
    ASSERT_TRUE(table.is_ok());
    testing::expect_tables_equal(table.value(), testing::expected_table({{"n", arrow::int64(), "[1, 2]"}}));
  }
}

}  // namespace
}  // namespace velmora::exec
