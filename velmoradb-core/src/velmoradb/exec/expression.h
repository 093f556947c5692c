// Physical expressions: trees over the columns of a batch, evaluated a batch at a time with
// Arrow compute kernels (and a few of the engine's own where Arrow has none).
//
//   Expr           a column reference, a literal, or a call of a function on arguments
//   expr_type      the result type of an expression over a schema, without evaluating it
//   evaluate       the result over one batch: an array of the batch's length, or a scalar
//
// Semantics are the query language's: comparisons and arithmetic give null where an operand is
// null; AND, OR and XOR use three-valued logic; integer arithmetic that overflows and integer
// division or modulo by zero fail with WN-4002, while float arithmetic follows IEEE (1.0 / 0.0 is
// infinity, 0.0 / 0.0 and 1.0 % 0.0 are NaN). AND and OR evaluate a right side that can fail
// only on the rows the left side leaves open.
#pragma once

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <memory>
#include <string>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
  enum class Kind { kColumn, kLiteral, kCall };
  Kind kind = Kind::kLiteral;
  std::string column;                       // kColumn: a field name of the input schema
  std::shared_ptr<arrow::Scalar> literal;   // kLiteral (a typed null for NULL)
  // kCall: one of the function names listed in expression.cc (the query language's operators
  // and functions: "equal", "and_kleene", "add_checked", "starts_with", "velmora.path", ...).
  std::string function;
  std::vector<ExprPtr> args;
};

ExprPtr column_ref(std::string name);
ExprPtr literal(std::shared_ptr<arrow::Scalar> value);
ExprPtr call(std::string function, std::vector<ExprPtr> args);

// The result type over `schema`; WN-3006 naming the function and argument types when no kernel
// takes them.
Result<std::shared_ptr<arrow::DataType>> expr_type(const Expr& expr, const arrow::Schema& schema);

// The value over `batch`: an array of batch.num_rows() or a scalar (literal-only trees).
Result<arrow::Datum> evaluate(const Expr& expr, const arrow::RecordBatch& batch, ExecContext& ctx);

// As evaluate, always as an array of batch.num_rows() rows.
Result<std::shared_ptr<arrow::Array>> evaluate_array(const Expr& expr, const arrow::RecordBatch& batch,
                                                     ExecContext& ctx);

// The expression as text for plans: `(p.age > 30)`, `lower(p.name)`.
std::string expr_to_string(const Expr& expr);

// The tail of a scan's explain line: the properties it fetches and the condition it applies,
// as " properties [a, b] filter <expr>" (each part only when there is one).
std::string explain_fetch_and_filter(const std::vector<std::string>& properties, const Expr* predicate);

}  // namespace velmora::exec
