// Physical expressions: each case is an expression over a small batch and the exact array (or
// error) it must give; expr_type must agree with the type of what evaluate returns.
#include "velmoradb/exec/expression.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "velmoradb/exec/batch_test_support.h"

namespace velmora::exec {
namespace {

using testing::ColumnValues;
using testing::json_array;
using testing::json_scalar;
using testing::make_batch;

// Short builders so that each case table reads close to the expression it tests. The numeric
// literals are typed scalars, so `i64(3)` is int64 and `f64(0.5)` is float64.
ExprPtr col(const std::string& name) { return column_ref(name); }
ExprPtr i64(std::int64_t value) { return literal(std::make_shared<arrow::Int64Scalar>(value)); }
ExprPtr f64(double value) { return literal(std::make_shared<arrow::DoubleScalar>(value)); }
ExprPtr str(const std::string& value) { return literal(std::make_shared<arrow::StringScalar>(value)); }
ExprPtr null_literal() { return literal(std::make_shared<arrow::NullScalar>()); }
ExprPtr fn(const std::string& name, std::vector<ExprPtr> args) { return call(name, std::move(args)); }
// Parses `json` as an array of `element` and wraps it in a ListScalar. This gives a literal list,
// such as the right side of IN, whose element type can differ from the column it is compared with.
ExprPtr list_literal(const std::shared_ptr<arrow::DataType>& element, const std::string& json) {
  return literal(std::make_shared<arrow::ListScalar>(json_array(element, json)));
}

// Every pair of three-valued truth values, once per row.
BatchPtr logic_batch() {
  // Row n pairs p from the n / 3 group with q from the n % 3 position, each in the order true,
  // false, null. Row 2 is therefore (true, null) and row 7 is (null, false).
  return make_batch({
      {"p", arrow::boolean(), "[true, true, true, false, false, false, null, null, null]"},
      {"q", arrow::boolean(), "[true, false, null, true, false, null, true, false, null]"},
  });
}

// Row 4 has a null i, row 5 holds the largest int64 so that +1 and *2 overflow there, and row 6
// has i = 0 so that 100 / i fails unless guarded. j is never zero, f is null only on row 3, and h
// is null only on row 6.
BatchPtr number_batch() {
  return make_batch({
      {"i", arrow::int64(), "[7, -7, 7, -7, null, 9223372036854775807, 0]"},
      {"j", arrow::int64(), "[2, 2, -2, -2, 1, 1, 5]"},
      {"f", arrow::float64(), "[1.5, -2.5, 0.5, null, 4.0, 1.0, 2.0]"},
      {"u", arrow::uint64(), "[1, 2, 3, 4, 5, 6, 7]"},
      {"h", arrow::float32(), "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, null]"},
  });
}

// w repeats s as large_utf8. Row 5 starts with a two-byte UTF-8 character, so a byte count would
// differ from the character count. s is null on row 3, t is null on row 4, and l is empty on row 4
// and null on row 5.
BatchPtr string_batch() {
  return make_batch({
      {"s", arrow::utf8(), R"(["Alice", "alfred", "Bob", null, "", "Éclair"])"},
      {"t", arrow::utf8(), R"(["Al", "red", "x", "a", null, "clair"])"},
      {"w", arrow::large_utf8(), R"(["Alice", "alfred", "Bob", null, "", "Éclair"])"},
      {"l", arrow::list(arrow::utf8()), R"([["Bob", "Alice"], ["x"], ["x", null], ["a"], [], null])"},
  });
}

// a is null on row 2 and r is empty on row 1, which are the two edge cases a path has to join.
BatchPtr id_batch() {
  return make_batch({
      {"a", arrow::uint64(), "[1, 2, null]"},
      {"r", arrow::list(arrow::uint64()), "[[10, 11], [], [12]]"},
      {"b", arrow::uint64(), "[3, 4, 5]"},
  });
}

// A factory instead of a batch, so that each check builds its own batch.
struct Case {
  std::string label;
  BatchPtr (*batch)();
  ExprPtr expr;
  std::shared_ptr<arrow::DataType> type;
  // Parsed with `type`, so the expected array carries the expected type as well as the values.
  std::string expected;  // JSON of the result column
};

class ExpressionTest : public testing::ExecTest {
 protected:
  // Checks the type first, then the value. Equals on arrays also compares their types, so a result
  // whose values match but whose type differs from `c.type` still fails.
  void check(const Case& c) {
    SCOPED_TRACE(c.label + ": " + expr_to_string(*c.expr));
    const BatchPtr batch = c.batch();
    Result<std::shared_ptr<arrow::DataType>> type = expr_type(*c.expr, *batch->schema());
    ASSERT_TRUE(type.is_ok()) << type.error().message;
    EXPECT_TRUE(type.value()->Equals(*c.type)) << type.value()->ToString();
    Result<std::shared_ptr<arrow::Array>> out = evaluate_array(*c.expr, *batch, ctx_);
    ASSERT_TRUE(out.is_ok()) << out.error().message;
    const auto expected = json_array(c.type, c.expected);
    EXPECT_TRUE(out.value()->Equals(*expected)) << out.value()->ToString() << "\nexpected " << expected->ToString();
  }
};

// Traced on row 2 (p true, q null): AND gives null, OR gives true, and XOR gives null because any
// null operand makes XOR null. A NULL literal behaves as unknown, so false AND NULL is false and
// true OR NULL is true.
TEST_F(ExpressionTest, ThreeValuedLogic) {
  const auto b = arrow::boolean();
  const std::vector<Case> cases = {
      {"and", logic_batch, fn("and_kleene", {col("p"), col("q")}), b,
       "[true, false, null, false, false, false, null, false, null]"},
      {"or", logic_batch, fn("or_kleene", {col("p"), col("q")}), b,
       "[true, true, true, true, false, null, true, null, null]"},
      {"xor", logic_batch, fn("xor", {col("p"), col("q")}), b,
       "[false, true, null, true, false, null, null, null, null]"},
      {"not", logic_batch, fn("invert", {col("p")}), b, "[false, false, false, true, true, true, null, null, null]"},
      {"is null", logic_batch, fn("is_null", {col("q")}), b,
       "[false, false, true, false, false, true, false, false, true]"},
      {"is not null", logic_batch, fn("is_valid", {col("q")}), b,
       "[true, true, false, true, true, false, true, true, false]"},
      {"and with NULL literal", logic_batch, fn("and_kleene", {col("p"), null_literal()}), b,
       "[null, null, null, false, false, false, null, null, null]"},
      {"or with NULL literal", logic_batch, fn("or_kleene", {null_literal(), col("p")}), b,
       "[true, true, true, null, null, null, null, null, null]"},
  };
  for (const Case& c : cases) check(c);
}

// Mixed operands are widened before the kernel runs: row 5 compares int64 max with 1.0 and is
// true. Division truncates, so -7 / 2 = -3. Modulo keeps the dividend's sign, so 7 % -2 = 1 and -7
// % 2 = -1. With floats, -2.5 % 1.0 = -0.5. int64 plus float32 stays float32 instead of becoming
// float64. abs of int64 max does not overflow.
TEST_F(ExpressionTest, ComparisonsAndArithmetic) {
  const auto b = arrow::boolean();
  const auto i = arrow::int64();
  const auto d = arrow::float64();
  const std::vector<Case> cases = {
      {"less", number_batch, fn("less", {col("i"), col("j")}), b, "[false, true, false, true, null, false, true]"},
      {"int with float", number_batch, fn("greater_equal", {col("i"), col("f")}), b,
       "[true, false, true, null, null, true, false]"},
      {"id with int literal", number_batch, fn("equal", {col("u"), i64(3)}), b,
       "[false, false, true, false, false, false, false]"},
      {"compare with NULL", number_batch, fn("not_equal", {col("i"), null_literal()}), b,
       "[null, null, null, null, null, null, null]"},
      {"add", number_batch, fn("add_checked", {col("j"), i64(1)}), i, "[3, 3, -1, -1, 2, 2, 6]"},
      {"int plus float", number_batch, fn("add_checked", {col("j"), col("f")}), d,
       "[3.5, -0.5, -1.5, null, 5.0, 2.0, 7.0]"},
      {"int plus float32 stays float32", number_batch, fn("add_checked", {col("j"), col("h")}), arrow::float32(),
       "[2.5, 2.5, -1.5, -1.5, 1.5, 1.5, null]"},
      {"division truncates toward zero", number_batch, fn("divide_checked", {col("i"), col("j")}), i,
       "[3, -3, -3, 3, null, 9223372036854775807, 0]"},
      {"modulo takes the dividend's sign", number_batch, fn("velmora.modulo", {col("i"), col("j")}), i,
       "[1, -1, 1, -1, null, 0, 0]"},
      {"float modulo", number_batch, fn("velmora.modulo", {col("f"), f64(1.0)}), d,
       "[0.5, -0.5, 0.5, null, 0.0, 0.0, 0.0]"},
      {"negate", number_batch, fn("negate_checked", {col("j")}), i, "[-2, -2, 2, 2, -1, -1, -5]"},
      {"abs", number_batch, fn("abs_checked", {col("i")}), i, "[7, 7, 7, 7, null, 9223372036854775807, 0]"},
      {"coalesce", number_batch, fn("coalesce", {col("i"), i64(-1)}), i,
       "[7, -7, 7, -7, -1, 9223372036854775807, 0]"},
      {"coalesce over NULL literal", number_batch, fn("coalesce", {null_literal(), col("j")}), i,
       "[2, 2, -2, -2, 1, 1, 5]"},
  };
  for (const Case& c : cases) check(c);
}

// Arguments are conditions paired with values, followed by a final value that is the ELSE.
TEST_F(ExpressionTest, CaseTakesTheFirstTrueConditionAndEvaluatesOnlyWhatIsChosen) {
  const auto i = arrow::int64();
  // 100 / i runs only where i > 0 chose it: i = 0 never reaches it; a null i takes the ELSE.
  const auto guarded = fn("velmora.case", {fn("equal", {col("i"), i64(0)}), i64(-1),
                                           fn("greater", {col("i"), i64(0)}), fn("divide_checked", {i64(100), col("i")}),
                                           col("j")});
  // Traced: row 0 (i = 7) takes 100 / 7 = 14. Row 1 (i = -7) matches neither condition and takes j
  // = 2. Row 4 (i null) makes both conditions null and takes j = 1. Row 5 gives 100 / int64 max =
  // 0. Row 6 (i = 0) stops at -1 before the division. In the typed case, row 3 yields j = -2 as
  // -2.0 even though f is null there, because only the chosen value matters.
  const std::vector<Case> cases = {
      {"searched, guarded", number_batch, guarded, i, "[14, 2, 14, -2, 1, 0, -1]"},
      {"no ELSE gives null", number_batch, fn("velmora.case", {fn("greater", {col("i"), i64(0)}), str("pos"),
                                                               null_literal()}),
       arrow::utf8(), R"(["pos", null, "pos", null, null, "pos", null])"},
      {"values take one type", number_batch, fn("velmora.case", {fn("less", {col("i"), i64(0)}), col("j"), col("f")}),
       arrow::float64(), "[1.5, 2.0, 0.5, -2.0, 4.0, 1.0, 2.0]"},
  };
  for (const Case& c : cases) check(c);
}

// Matching is case-sensitive: "alfred" does not start with "Al". On row 5, "Éclair" ends with and
// contains "clair" but does not start with it. A null on either side gives null. `+` on strings
// concatenates, and large_utf8 mixed with utf8 yields utf8. An IN list holding null gives null
// instead of false when nothing matches ("Alice" against ["Bob", null]). A match still gives true,
// and an empty list gives false. Row 4 of the list column shows both: "" against [] is false.
// Numeric IN compares across types, so 2 is IN [2.0, 2.5].
TEST_F(ExpressionTest, StringsAndLists) {
  const auto b = arrow::boolean();
  const std::vector<Case> cases = {
      {"starts with literal", string_batch, fn("velmora.starts_with", {col("s"), str("Al")}), b,
       "[true, false, false, null, false, false]"},
      {"ends with literal", string_batch, fn("velmora.ends_with", {col("s"), str("b")}), b,
       "[false, false, true, null, false, false]"},
      {"contains literal", string_batch, fn("velmora.contains", {col("s"), str("lic")}), b,
       "[true, false, false, null, false, false]"},
      {"starts with column", string_batch, fn("velmora.starts_with", {col("s"), col("t")}), b,
       "[true, false, false, null, null, false]"},
      {"ends with column", string_batch, fn("velmora.ends_with", {col("s"), col("t")}), b,
       "[false, true, false, null, null, true]"},
      {"contains column", string_batch, fn("velmora.contains", {col("s"), col("t")}), b,
       "[true, true, false, null, null, true]"},
      {"long strings read as strings", string_batch, col("w"), arrow::utf8(),
       R"(["Alice", "alfred", "Bob", null, "", "Éclair"])"},
      {"+ joins strings", string_batch, fn("add_checked", {col("w"), col("t")}), arrow::utf8(),
       R"(["AliceAl", "alfredred", "Bobx", null, null, "Éclairclair"])"},
      {"+ with NULL", string_batch, fn("add_checked", {col("s"), null_literal()}), arrow::utf8(),
       "[null, null, null, null, null, null]"},
      {"contains in long strings", string_batch, fn("velmora.contains", {col("w"), str("lic")}), b,
       "[true, false, false, null, false, false]"},
      {"long strings beside strings", string_batch, fn("velmora.starts_with", {col("w"), col("t")}), b,
       "[true, false, false, null, null, false]"},
      {"starts with NULL", string_batch, fn("velmora.starts_with", {col("s"), null_literal()}), b,
       "[null, null, null, null, null, null]"},
      {"lower", string_batch, fn("velmora.lower", {col("s")}), arrow::utf8(),
       R"(["alice", "alfred", "bob", null, "", "éclair"])"},
      {"upper", string_batch, fn("velmora.upper", {col("s")}), arrow::utf8(),
       R"(["ALICE", "ALFRED", "BOB", null, "", "ÉCLAIR"])"},
      {"length counts characters", string_batch, fn("velmora.length", {col("s")}), arrow::int64(),
       "[5, 6, 3, null, 0, 6]"},
      {"length of a list", string_batch, fn("velmora.length", {col("l")}), arrow::int64(), "[2, 1, 2, 1, 0, null]"},
      {"in literal list", string_batch, fn("velmora.in", {col("s"), list_literal(arrow::utf8(), R"(["Bob", "Alice"])")}),
       b, "[true, false, true, null, false, false]"},
      {"in literal list holding null", string_batch,
       fn("velmora.in", {col("s"), list_literal(arrow::utf8(), R"(["Bob", null])")}), b,
       "[null, null, true, null, null, null]"},
      {"in empty list", string_batch, fn("velmora.in", {col("s"), list_literal(arrow::utf8(), "[]")}), b,
       "[false, false, false, null, false, false]"},
      {"in list column", string_batch, fn("velmora.in", {col("s"), col("l")}), b,
       "[true, false, null, null, false, null]"},
      {"in list of another number type", number_batch,
       fn("velmora.in", {col("j"), list_literal(arrow::float64(), "[2.0, 2.5]")}), b,
       "[true, true, false, false, false, false, false]"},
  };
  for (const Case& c : cases) check(c);
}

// A path joins the node ids and relationship lists in argument order. Row 1's empty r leaves [2,
// 4], and row 2's null a makes the whole path null. A list built from columns keeps a null element
// in place, as in [5, null]. An int64, a float and a NULL widen to list<float64>.
TEST_F(ExpressionTest, PathsAndListConstruction) {
  const auto ids = arrow::list(arrow::uint64());
  const std::vector<Case> cases = {
      {"path of node, rels, node", id_batch, fn("velmora.path", {col("a"), col("r"), col("b")}), ids,
       "[[1, 10, 11, 3], [2, 4], null]"},
      {"path of rels only", id_batch, fn("velmora.path", {col("r")}), ids, "[[10, 11], [], [12]]"},
      {"list of columns", id_batch, fn("velmora.list", {col("b"), col("a")}), ids, "[[3, 1], [4, 2], [5, null]]"},
      {"list widens to one type", number_batch, fn("velmora.list", {col("j"), f64(0.5), null_literal()}),
       arrow::list(arrow::float64()),
       "[[2, 0.5, null], [2, 0.5, null], [-2, 0.5, null], [-2, 0.5, null], [1, 0.5, null], [1, 0.5, null], "
       "[5, 0.5, null]]"},
  };
  for (const Case& c : cases) check(c);
}

// A tree of literals only folds to a scalar: (2 + 3) * 4 = 20.
TEST_F(ExpressionTest, LiteralTreesEvaluateToScalarsAndBroadcast) {
  const BatchPtr batch = number_batch();
  const ExprPtr sum = fn("multiply_checked", {fn("add_checked", {i64(2), i64(3)}), i64(4)});
  Result<arrow::Datum> value = evaluate(*sum, *batch, ctx_);
  ASSERT_TRUE(value.is_ok()) << value.error().message;
  ASSERT_TRUE(value.value().is_scalar());
  EXPECT_TRUE(value.value().scalar()->Equals(arrow::Int64Scalar(20)));

  // Literal elements with a NULL still type as list<int64>. The null element becomes a null inside
  // the list.
  const ExprPtr list = fn("velmora.list", {i64(1), null_literal(), i64(3)});
  Result<arrow::Datum> list_value = evaluate(*list, *batch, ctx_);
  ASSERT_TRUE(list_value.is_ok()) << list_value.error().message;
  ASSERT_TRUE(list_value.value().is_scalar());
  EXPECT_TRUE(list_value.value().scalar()->Equals(*json_scalar(arrow::list(arrow::int64()), "[1, null, 3]")));
  // A list made of literals is what IN looks up in.
  check({"in constructed list", number_batch, fn("velmora.in", {col("j"), list}), arrow::boolean(),
         "[null, null, null, null, true, true, null]"});

  // evaluate_array repeats the scalar once per row, giving 7 copies here.
  Result<std::shared_ptr<arrow::Array>> broadcast = evaluate_array(*str("x"), *batch, ctx_);
  ASSERT_TRUE(broadcast.is_ok());
  EXPECT_TRUE(broadcast.value()->Equals(*json_array(arrow::utf8(), R"(["x", "x", "x", "x", "x", "x", "x"])")));

  // Over a batch of rows but no columns (a lone RETURN).
  const BatchPtr one_row = arrow::RecordBatch::Make(arrow::schema({}), 1, arrow::ArrayVector{});
  // A batch with one row and no columns still has a length to broadcast to. -7 % 3 keeps the
  // dividend's sign and gives -1.
  Result<std::shared_ptr<arrow::Array>> modulo = evaluate_array(*fn("velmora.modulo", {i64(-7), i64(3)}), *one_row, ctx_);
  ASSERT_TRUE(modulo.is_ok()) << modulo.error().message;
  EXPECT_TRUE(modulo.value()->Equals(*json_array(arrow::int64(), "[-1]")));
}

// A side that can fail runs only where the other side leaves the answer open, and float
// division and modulo by zero give IEEE's values instead of failing.
TEST_F(ExpressionTest, GuardedArithmeticAndIeeeDivision) {
  const auto b = arrow::boolean();
  // Fails on row 6, where i = 0, unless something keeps that row away from the division.
  const ExprPtr hundred_over_i = fn("greater", {fn("divide_checked", {i64(100), col("i")}), i64(2)});
  // AND: row 6 is false on the left, so the division never sees it, and row 4 (null i) stays null.
  // OR: row 6 is true on the left. Row 1 divides as 100 / -7 = -14, which is not greater than 2. f
  // - f is 0.0 and its negation is -0.0, which still matches 0.0 in IN. NaN from float modulo is
  // not null, so only row 3, whose f is null, reports true.
  const std::vector<Case> cases = {
      {"AND guards a division", number_batch, fn("and_kleene", {fn("not_equal", {col("i"), i64(0)}), hundred_over_i}),
       b, "[true, false, true, false, null, false, false]"},
      {"OR guards a division", number_batch, fn("or_kleene", {fn("equal", {col("i"), i64(0)}), hundred_over_i}), b,
       "[true, false, true, false, null, false, true]"},
      {"signed zeros are IN each other's lists", number_batch,
       fn("velmora.in", {fn("negate_checked", {fn("subtract_checked", {col("f"), col("f")})}),
                         list_literal(arrow::float64(), "[0.0]")}),
       b, "[true, true, true, null, true, true, true]"},
      {"float modulo by zero is NaN", number_batch,
       fn("is_null", {fn("velmora.modulo", {col("f"), f64(0.0)})}), b,
       "[false, false, false, true, false, false, false]"},
  };
  for (const Case& c : cases) check(c);
  const BatchPtr batch = number_batch();
  // Without a guard, the row 6 division fails the whole batch with a runtime error instead of a
  // per-row null.
  Result<std::shared_ptr<arrow::Array>> unguarded = evaluate_array(*hundred_over_i, *batch, ctx_);
  ASSERT_FALSE(unguarded.is_ok());
  EXPECT_STREQ(unguarded.error().code, code::kQueryRuntime);
  // Int divided by a float literal is float division. j is never zero, so each non-null row of
  // these three results is infinity for the divisions and NaN for the modulo. The static_cast
  // relies on all three returning float64.
  for (const ExprPtr& expr : {fn("divide_checked", {col("f"), f64(0.0)}), fn("divide_checked", {col("j"), f64(0.0)}),
                              fn("velmora.modulo", {col("f"), f64(0.0)})}) {
    SCOPED_TRACE(expr_to_string(*expr));
    Result<std::shared_ptr<arrow::Array>> out = evaluate_array(*expr, *batch, ctx_);
    ASSERT_TRUE(out.is_ok()) << out.error().message;
    const auto& values = static_cast<const arrow::DoubleArray&>(*out.value());
    const bool modulo = expr->function == "velmora.modulo";
    for (std::int64_t row = 0; row < values.length(); ++row) {
      if (values.IsNull(row)) continue;
      EXPECT_TRUE(modulo ? std::isnan(values.Value(row)) : std::isinf(values.Value(row))) << row;
    }
  }
}

// Each case types correctly, so the failure can only come at evaluation. The overflows come from
// row 5 (int64 max) and from negating int64 min. The divisor in zero_then_ok is j - j, which is
// zero only once computed, so the modulo's runtime zero check is exercised rather than a literal
// zero. The two division messages differ ("divide by zero" and "division by zero"), and each case
// checks only its own substring.
TEST_F(ExpressionTest, RuntimeErrors) {
  const BatchPtr batch = number_batch();
  const ExprPtr zero_then_ok = fn("velmora.modulo", {col("i"), fn("subtract_checked", {col("j"), col("j")})});
  const struct {
    ExprPtr expr;
    std::string message;
  } cases[] = {
      {fn("add_checked", {col("i"), i64(1)}), "overflow"},
      {fn("multiply_checked", {col("i"), i64(2)}), "overflow"},
      {fn("negate_checked", {literal(std::make_shared<arrow::Int64Scalar>(std::numeric_limits<std::int64_t>::min()))}),
       "overflow"},
      {fn("divide_checked", {col("i"), i64(0)}), "divide by zero"},
      {zero_then_ok, "division by zero"},
      {fn("velmora.modulo", {col("i"), i64(0)}), "division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(expr_to_string(*c.expr));
    ASSERT_TRUE(expr_type(*c.expr, *batch->schema()).is_ok());
    Result<std::shared_ptr<arrow::Array>> out = evaluate_array(*c.expr, *batch, ctx_);
    ASSERT_FALSE(out.is_ok());
    EXPECT_STREQ(out.error().code, code::kQueryRuntime);
    EXPECT_NE(out.error().message.find(c.message), std::string::npos) << out.error().message;
  }
}

// expr_type must reject each case on its own, and evaluate must then fail too. Messages name
// functions in the language's spelling (=, AND, STARTS WITH, %). The type-error code is checked
// only for call nodes: the missing column is a column node, so its code is left unchecked.
TEST_F(ExpressionTest, TypeErrorsBeforeEvaluation) {
  const BatchPtr numbers = number_batch();
  const BatchPtr strings = string_batch();
  const struct {
    BatchPtr batch;
    ExprPtr expr;
    std::string message;
  } cases[] = {
      {strings, fn("equal", {col("s"), i64(1)}), "function = does not take arguments of types (string, int64)"},
      {numbers, fn("and_kleene", {col("i"), col("j")}), "function AND does not take"},
      {numbers, fn("velmora.starts_with", {col("i"), str("x")}), "STARTS WITH"},
      {numbers, fn("velmora.in", {col("i"), list_literal(arrow::utf8(), R"(["x"])")}), "IN"},
      {numbers, fn("velmora.in", {col("i"), col("j")}), "IN"},
      {numbers, fn("velmora.modulo", {col("i"), str("x")}), "%"},
      {numbers, fn("velmora.path", {col("i")}), "path"},
      {strings, fn("velmora.list", {col("s"), i64(1)}), "list"},
      {numbers, fn("velmora.length", {col("i")}), "length"},
      {numbers, fn("cosine", {col("i")}), "unknown function \"cosine\""},
      {numbers, fn("invert", {}), "takes 1 arguments, not 0"},
      {numbers, col("missing"), "no column \"missing\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Result<std::shared_ptr<arrow::DataType>> type = expr_type(*c.expr, *c.batch->schema());
    ASSERT_FALSE(type.is_ok());
    EXPECT_NE(type.error().message.find(c.message), std::string::npos) << type.error().message;
    if (c.expr->kind == Expr::Kind::kCall) {
      EXPECT_STREQ(type.error().code, code::kQueryType);
    }
    EXPECT_FALSE(evaluate(*c.expr, *c.batch, ctx_).is_ok());
  }
}

// Binary operators and IN are fully parenthesised. NOT and IS NULL are printed without their own
// parentheses. A quote inside a string literal is escaped with a backslash, and list literals and
// built lists print in brackets with NULL spelled out.
TEST_F(ExpressionTest, PrintsAsTheLanguageWritesIt) {
  const ExprPtr expr =
      fn("and_kleene", {fn("greater", {col("p.age"), i64(30)}),
                        fn("invert", {fn("velmora.starts_with", {fn("velmora.lower", {col("p.name")}), str("o'b")})})});
  EXPECT_EQ(expr_to_string(*expr), "((p.age > 30) AND NOT (lower(p.name) STARTS WITH 'o\\'b'))");
  EXPECT_EQ(expr_to_string(*fn("velmora.in", {col("x"), list_literal(arrow::int64(), "[1, null]")})),
            "(x IN [1, NULL])");
  EXPECT_EQ(expr_to_string(*fn("is_null", {col("x")})), "x IS NULL");
  EXPECT_EQ(expr_to_string(*fn("velmora.list", {col("x"), null_literal()})), "[x, NULL]");
}

}  // namespace
}  // namespace velmora::exec
