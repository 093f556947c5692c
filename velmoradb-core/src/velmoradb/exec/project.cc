/*
 * Evaluates named expressions over each input batch. make types every expression against the input
 * schema, so the output schema is known before open. next_batch evaluates them in order, casting
 * any result whose type differs from the declared one. explain prints each expression, adding AS
 * and the name only when the expression's text differs from its name.
 */
#include "velmoradb/exec/project.h"

#include <arrow/compute/api.h>

namespace velmora::exec {

ProjectOperator::ProjectOperator(OperatorPtr input, std::vector<NamedExpr> outputs, SchemaPtr schema)
    : input_(std::move(input)), outputs_(std::move(outputs)), schema_(std::move(schema)) {}

Result<OperatorPtr> ProjectOperator::make(OperatorPtr input, std::vector<NamedExpr> outputs) {
  arrow::FieldVector fields;
  for (const NamedExpr& output : outputs) {
    // An expression that does not type fails make, and the input is dropped with it.
    VLM_ASSIGN(auto type, expr_type(*output.expr, *input->output_schema()));
    fields.push_back(arrow::field(output.name, std::move(type)));
  }
  SchemaPtr schema = arrow::schema(std::move(fields));
  return OperatorPtr(new ProjectOperator(std::move(input), std::move(outputs), std::move(schema)));
}

Status ProjectOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  return input_->open(ctx);
}

Result<BatchPtr> ProjectOperator::next_batch() {
  // ctx_ is set only by open, so a null ctx_ means next_batch was called first.
  if (ctx_ == nullptr) return make_error(code::kQueryRuntime, "Project: next_batch before open");
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  arrow::ArrayVector columns;
  columns.reserve(outputs_.size());
  for (const NamedExpr& output : outputs_) {
    VLM_ASSIGN(auto column, evaluate_array(*output.expr, *batch, *ctx_));
    // One column is pushed per output, so columns.size() is the index of the current output's
    // field.
    const auto& declared = schema_->field(static_cast<int>(columns.size()))->type();
    if (!column->type()->Equals(*declared)) {
      // The declared type is what the planner saw; a kernel's result must not contradict it.
      arrow::compute::ExecContext arrow_ctx(ctx_->pool);
      // A safe cast fails rather than losing values. The failure comes back as WN-4002 naming
      // Project.
      auto cast = arrow::compute::Cast(*column, declared, arrow::compute::CastOptions::Safe(), &arrow_ctx);
      if (!cast.ok()) return arrow_failure("Project", cast.status());
      column = *cast;
    }
    columns.push_back(std::move(column));
  }
  // The row count comes from the input batch, so a projection with no outputs still keeps its
  // rows.
  return arrow::RecordBatch::Make(schema_, batch->num_rows(), std::move(columns));
}

std::string ProjectOperator::explain() const {
  std::string out = "Project ";
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string text = expr_to_string(*outputs_[i].expr);
    // column_ref("p.age") named "p.age" prints as p.age, while the same text named "next" prints
    // as "(p.age + 1) AS next".
    out += text == outputs_[i].name ? text : text + " AS " + outputs_[i].name;
  }
  return out;
}

}  // namespace velmora::exec
