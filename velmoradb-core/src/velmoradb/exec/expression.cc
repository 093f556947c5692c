#include "velmoradb/exec/expression.h"

namespace velmora::exec {

ExprPtr column_ref(std::string name) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kColumn;
  expr->column = std::move(name);
  return expr;
}

ExprPtr literal(std::shared_ptr<arrow::Scalar> value) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kLiteral;
  expr->literal = std::move(value);
  return expr;
}

ExprPtr call(std::string function, std::vector<ExprPtr> args) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kCall;
  expr->function = std::move(function);
  expr->args = std::move(args);
  return expr;
}

Result<std::shared_ptr<arrow::DataType>> expr_type(const Expr&, const arrow::Schema&) {
  return make_error(code::kQueryUnsupported, "expressions: not implemented yet");
}

Result<arrow::Datum> evaluate(const Expr&, const arrow::RecordBatch&, ExecContext&) {
  return make_error(code::kQueryUnsupported, "expressions: not implemented yet");
}

Result<std::shared_ptr<arrow::Array>> evaluate_array(const Expr&, const arrow::RecordBatch&, ExecContext&) {
  return make_error(code::kQueryUnsupported, "expressions: not implemented yet");
}

std::string expr_to_string(const Expr&) { return "?"; }

}  // namespace velmora::exec
