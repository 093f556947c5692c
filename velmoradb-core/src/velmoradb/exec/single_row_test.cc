/*
 * Checks that SingleRowOperator refuses next_batch before open and gives exactly one zero-column
 * row per open. It also checks that, as the input of a ProjectOperator, it evaluates literal
 * expressions once, as a RETURN without MATCH needs.
 */
#include "velmoradb/exec/single_row.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"
#include "velmoradb/exec/project.h"

namespace velmora::exec {
namespace {

using SingleRowTest = testing::ExecTest;

TEST_F(SingleRowTest, OneRowOfNoColumnsPerOpen) {
  SingleRowOperator op;
  EXPECT_EQ(op.output_schema()->num_fields(), 0);
  EXPECT_FALSE(op.next_batch().is_ok());  // not opened
  // Two rounds of collect show that reopening resets the operator instead of ending it for good.
  for (int round = 0; round < 2; ++round) {
    Result<std::vector<BatchPtr>> batches = collect(op, ctx_);
    ASSERT_TRUE(batches.is_ok());
    ASSERT_EQ(batches.value().size(), 1u);
    EXPECT_EQ(batches.value()[0]->num_rows(), 1);
    EXPECT_EQ(batches.value()[0]->num_columns(), 0);
  }
}

TEST_F(SingleRowTest, SeedsALoneReturn) {
  auto project = ProjectOperator::make(
      std::make_unique<SingleRowOperator>(),
      {{"x", call("add_checked", {literal(std::make_shared<arrow::Int64Scalar>(1)),
                                  literal(std::make_shared<arrow::Int64Scalar>(2))})},
       {"s", literal(std::make_shared<arrow::StringScalar>("a"))}});
  ASSERT_TRUE(project.is_ok());
  // The explain tree shows SingleRow indented beneath the Project it feeds.
  EXPECT_EQ(explain_tree(*project.value()), "Project (1 + 2) AS x, 'a' AS s\n  SingleRow\n");
  auto table = testing::run_to_table(*project.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  // The one seed row gives exactly one output row: 1 + 2 is 3, and s is 'a'.
  testing::expect_tables_equal(table.value(), testing::expected_table({{"x", arrow::int64(), "[3]"},
                                                                       {"s", arrow::utf8(), R"(["a"])"}}));
}

}  // namespace
}  // namespace velmora::exec
