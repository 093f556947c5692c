/*
 * Tests ProjectOperator: the output schema and explain line fixed at make, the values computed
 * over several input batches including an empty one, and the refusal of an expression that does
 * not type.
 */
#include "velmoradb/exec/project.h"

#include <gtest/gtest.h>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using ProjectTest = testing::ExecTest;

TEST_F(ProjectTest, OneColumnPerExpressionInOrderOverEveryBatch) {
  // The middle batch is empty, so the three input batches give three output rows: two from the
  // first batch and one from the last.
  OperatorPtr input = testing::source_of({{"p", arrow::uint64()}, {"p.age", arrow::int64()}},
                                         {{"[1, 2]", "[30, null]"}, {"[]", "[]"}, {"[3]", "[5]"}});
  auto op = ProjectOperator::make(
      std::move(input),
      {{"p.age", column_ref("p.age")},
       {"next", call("add_checked", {column_ref("p.age"), literal(std::make_shared<arrow::Int64Scalar>(1))})},
       {"p.age", column_ref("p.age")},  // names may repeat
       {"tag", literal(std::make_shared<arrow::StringScalar>("t"))},
       {"ids", call("velmora.path", {column_ref("p")})}});
  ASSERT_TRUE(op.is_ok()) << op.error().message;
  // The schema is known before the operator runs.
  EXPECT_EQ(op.value()->output_schema()->ToString(),
            "p.age: int64\nnext: int64\np.age: int64\ntag: string\nids: list<item: uint64>");
  // explain prints calls in their display form, such as "+" and path(...), not by their kernel
  // names.
  EXPECT_EQ(op.value()->explain(), "Project p.age, (p.age + 1) AS next, p.age, 't' AS tag, path(p) AS ids");
  auto table = testing::run_to_table(*op.value(), ctx_);
  ASSERT_TRUE(table.is_ok()) << table.error().message;
  // A null age stays null after adding 1 (30, null, 5 become 31, null, 6), and the string literal
  // repeats on every row.
  testing::expect_tables_equal(table.value(), testing::expected_table({
                                                  {"p.age", arrow::int64(), "[30, null, 5]"},
                                                  {"next", arrow::int64(), "[31, null, 6]"},
                                                  {"p.age", arrow::int64(), "[30, null, 5]"},
                                                  {"tag", arrow::utf8(), R"(["t", "t", "t"])"},
                                                  {"ids", arrow::list(arrow::uint64()), "[[1], [2], [3]]"},
                                              }));
}

TEST_F(ProjectTest, RefusesAnExpressionThatDoesNotType) {
  OperatorPtr input = testing::source_of({{"name", arrow::utf8()}}, {});
  // negate_checked has no form over a string column, so make fails with the type code before
  // anything runs.
  auto op = ProjectOperator::make(std::move(input), {{"x", call("negate_checked", {column_ref("name")})}});
  ASSERT_FALSE(op.is_ok());
  EXPECT_STREQ(op.error().code, code::kQueryType);
}

}  // namespace
}  // namespace velmora::exec
