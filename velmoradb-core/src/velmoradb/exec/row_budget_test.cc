/*
 * Tests RowBudgetOperator by nesting cross products built from hash joins with no keys, each
 * wrapped in a budget. It checks that the shared count of intermediate rows stops the query past
 * max_intermediate_rows, and that plans never show the budget.
 */
#include "velmoradb/exec/row_budget.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_source.h"
#include "velmoradb/exec/hash_join.h"

namespace velmora::exec {
namespace {

// One batch holding 0 to rows - 1 in a UInt64 column "v".
OperatorPtr ids(std::int64_t rows) {
  auto schema = arrow::schema({arrow::field("v", arrow::uint64())});
  arrow::UInt64Builder builder;
  for (std::int64_t i = 0; i < rows; ++i) EXPECT_TRUE(builder.Append(static_cast<std::uint64_t>(i)).ok());
  std::shared_ptr<arrow::Array> values = builder.Finish().ValueOrDie();
  return std::make_unique<BatchSourceOperator>(schema, std::vector<BatchPtr>{arrow::RecordBatch::Make(schema, rows, {values})});
}

OperatorPtr cross(OperatorPtr left, std::int64_t rows) {
  auto schema = arrow::schema({arrow::field("w", arrow::uint64())});
  arrow::UInt64Builder builder;
  for (std::int64_t i = 0; i < rows; ++i) EXPECT_TRUE(builder.Append(static_cast<std::uint64_t>(i)).ok());
  OperatorPtr right = std::make_unique<BatchSourceOperator>(
      schema, std::vector<BatchPtr>{arrow::RecordBatch::Make(schema, rows, {builder.Finish().ValueOrDie()})});
  // With no key columns, the inner join pairs every left row with every right row, which the
  // totals of 100 and 1000 below rely on.
  Result<OperatorPtr> joined = HashJoinOperator::make(std::move(left), std::move(right), {}, {}, JoinKind::kInner);
  EXPECT_TRUE(joined.is_ok());
  return std::make_unique<RowBudgetOperator>(std::move(joined).value());
}

// A cross product of two budgeted joins: 10 x 10 rows, then 100 x 10. The bound counts every
// counted operator's rows together.
TEST(RowBudgetTest, StopsAQueryWhoseJoinsOutgrowTheBound) {
  struct Case {
    std::uint64_t bound;
    bool passes;
  };
  // The inner join yields 100 rows and the outer 1000, so the shared count reaches 1100. Because
  // the check is strict, 1100 passes, 1099 fails at the outer join and 50 fails already inside the
  // inner one.
  for (const Case& c : {Case{1100, true}, Case{1099, false}, Case{50, false}}) {
    ExecContext ctx;
    ctx.limits.max_intermediate_rows = c.bound;
    OperatorPtr root = cross(cross(ids(10), 10), 10);
    Result<std::vector<BatchPtr>> result = collect(*root, ctx);
    ASSERT_EQ(result.is_ok(), c.passes) << c.bound;
    if (c.passes) {
      std::int64_t rows = 0;
      for (const auto& batch : result.value()) rows += batch->num_rows();
      EXPECT_EQ(rows, 1000);
    } else {
      EXPECT_STREQ(result.error().code, code::kQueryLimit);
      EXPECT_NE(result.error().message.find("max_intermediate_rows"), std::string::npos);
    }
  }
}

TEST(RowBudgetTest, ExplainsAsItsInput) {
  OperatorPtr root = cross(ids(2), 2);
  // The budget's explain is its input's, so only HashJoin shows in the tree.
  EXPECT_EQ(explain_tree(*root).find("RowBudget"), std::string::npos);
  EXPECT_NE(explain_tree(*root).find("HashJoin"), std::string::npos);
}

}  // namespace
}  // namespace velmora::exec
