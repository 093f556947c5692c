/*
 * Tests FilterOperator on a three-batch people source. It checks row selection across batches,
 * constant predicates (true, false, NULL and is_null(NULL)), rejection of a non-boolean predicate,
 * and that errors raised while evaluating the predicate surface when the operator runs.
 */
#include "velmoradb/exec/filter.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using FilterTest = testing::ExecTest;

// The batches hold 4 + 1 + 2 = 7 rows, which is the count the constant-true cases expect.
OperatorPtr people() {
  // Three batches: mixed, none kept, all kept.
  return testing::source_of({{"name", arrow::utf8()}, {"age", arrow::int64()}},
                            {{R"(["a", "b", "c", "d"])", "[40, 20, null, 31]"},
                             {R"(["e"])", "[10]"},
                             {R"(["f", "g"])", "[50, 60]"}});
}

ExprPtr age_over(std::int64_t bound) {
  return call("greater", {column_ref("age"), literal(std::make_shared<arrow::Int64Scalar>(bound))});
}

// With age > 30, the first batch keeps "a" and "d" (null age "c" is dropped), the second keeps
// nothing and the third keeps both rows.
TEST_F(FilterTest, KeepsTrueRowsAcrossBatchesAndDropsNull) {
  auto op = FilterOperator::make(people(), age_over(30));
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  EXPECT_TRUE(op.value()->output_schema()->Equals(*people()->output_schema()));
  EXPECT_EQ(op.value()->explain(), "Filter (age > 30)");
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  testing::expect_tables_equal(table.value(), testing::expected_table({{"name", arrow::utf8(), R"(["a", "d", "f", "g"])"},
                                                                       {"age", arrow::int64(), "[40, 31, 50, 60]"}}));
}

// A NULL literal passes make() because null type is accepted, and it keeps nothing, just as false
// does. is_null(NULL) is true on every row, so all 7 rows are kept.
TEST_F(FilterTest, ConstantConditions) {
  const struct {
    ExprPtr predicate;
    std::int64_t rows;
  } cases[] = {
      {literal(std::make_shared<arrow::BooleanScalar>(true)), 7},
      {literal(std::make_shared<arrow::BooleanScalar>(false)), 0},
      {literal(std::make_shared<arrow::NullScalar>()), 0},
      {call("is_null", {literal(std::make_shared<arrow::NullScalar>())}), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(expr_to_string(*c.predicate));
    auto op = FilterOperator::make(people(), c.predicate);
    ASSERT_TRUE(op.is_ok()) << op.error().message;
    auto table = testing::run_to_table(*op.value(), ctx_);
    ASSERT_TRUE(table.is_ok()) << table.error().message;
    EXPECT_EQ(table.value()->num_rows(), c.rows);
  }
}

// "age" is int64, so make() refuses it with a type error whose message mentions "boolean".
TEST_F(FilterTest, RefusesANonBooleanCondition) {
  auto op = FilterOperator::make(people(), column_ref("age"));
  ASSERT_FALSE(op.is_ok());
  EXPECT_STREQ(op.error().code, code::kQueryType);
  EXPECT_NE(op.error().message.find("boolean"), std::string::npos);
}

// age - age is 0 for every non-null age, so divide_checked fails while running rather than in
// make(). The failure arrives as a runtime error from the run, not from make().
TEST_F(FilterTest, PassesEvaluationErrorsOn) {
  auto op = FilterOperator::make(
      people(), call("greater", {call("divide_checked", {literal(std::make_shared<arrow::Int64Scalar>(1)),
                                                          call("subtract_checked", {column_ref("age"), column_ref("age")})}),
                                 literal(std::make_shared<arrow::Int64Scalar>(0))}));
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_FALSE(table.is_ok());
  EXPECT_STREQ(table.error().code, code::kQueryRuntime);
}

}  // namespace
}  // namespace velmora::exec
