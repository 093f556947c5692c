/*
 * Implements the CALL operator. make resolves each yielded column once against the algorithm's
 * schema and builds the renamed output schema. open checks the threads parameter, builds a
 * RunControl tied to the query's interrupt check and memory limit, opens the graph, runs the
 * algorithm and keeps only the yielded columns in one batch. next_batch then hands that batch out
 * in slices, so open must come first; before it, next_batch returns an empty pointer.
 */
#include "velmoradb/algo/algorithm_call.h"

#include "velmoradb/exec/interrupt.h"

namespace velmora::algo {

Result<exec::OperatorPtr> AlgorithmCallOperator::make(const AlgorithmInfo& algorithm, AlgoParams params,
                                                      GraphOpener opener,
                                                      std::vector<std::pair<std::string, std::string>> yields,
                                                      std::string arguments_text) {
  std::unique_ptr<AlgorithmCallOperator> op(new AlgorithmCallOperator());
  op->algorithm_ = &algorithm;
  op->params_ = std::move(params);
  op->opener_ = std::move(opener);
  op->arguments_text_ = std::move(arguments_text);
  const std::shared_ptr<arrow::Schema> produced = algorithm_schema(algorithm);
  arrow::FieldVector fields;
  for (const auto& [column, output] : yields) {
    const int index = produced->GetFieldIndex(column);
    // A yield that names a column the algorithm does not produce fails when the operator is made,
    // before anything runs.
    if (index < 0) return make_error(::velmora::code::kExecOperator, "AlgorithmCall: " + algorithm.name + " has no column " + column);
    op->columns_.push_back(index);
    // The field keeps its type and takes only the new name.
    fields.push_back(produced->field(index)->WithName(output));
  }
  op->schema_ = arrow::schema(std::move(fields));
  return exec::OperatorPtr(std::move(op));
}

Status AlgorithmCallOperator::open(exec::ExecContext& ctx) {
  // `threads` in the arguments picks the worker threads (1 and up); absent, the cores available.
  VLM_ASSIGN(std::optional<std::int64_t> threads, param_integer(params_, algorithm_->name, "threads"));
  // An absent threads value is allowed, and value_or(0) below then asks RunControl for all cores.
  if (threads.has_value() && (*threads < 1 || *threads > 1024)) {
    return make_error(code::kAlgorithm, algorithm_->name + ": threads must be from 1 to 1024");
  }
  // The graph, the control and this poll exist only during open; only the selected columns outlive
  // it.
  RunControl control(static_cast<unsigned>(threads.value_or(0)), [&ctx]() { return exec::check_interrupt(ctx); });
  control.max_memory_bytes = ctx.limits.max_memory_bytes;
  VLM_ASSIGN(AlgoGraph graph, opener_(control));
  VLM_ASSIGN(std::shared_ptr<arrow::RecordBatch> produced, run_algorithm(*algorithm_, graph, params_, control));
  arrow::ArrayVector columns;
  for (const int index : columns_) columns.push_back(produced->column(index));
  result_ = arrow::RecordBatch::Make(schema_, produced->num_rows(), std::move(columns));
  offset_ = 0;
  return Status::ok();
}

Result<exec::BatchPtr> AlgorithmCallOperator::next_batch() {
  // A missing result and a fully consumed result both end the stream with an empty BatchPtr.
  if (result_ == nullptr || offset_ >= result_->num_rows()) return exec::BatchPtr();
  // Slice stops at the rows left, so the last batch may be shorter than kBatchRows.
  exec::BatchPtr batch = result_->Slice(offset_, exec::kBatchRows);
  offset_ += batch->num_rows();
  return batch;
}

std::string AlgorithmCallOperator::explain() const {
  // Example: pagerank with arguments text "g" and yields node and score gives "AlgorithmCall
  // pagerank(g) YIELD node, score".
  std::string text = "AlgorithmCall " + algorithm_->name + "(" + arguments_text_ + ") YIELD ";
  for (int i = 0; i < schema_->num_fields(); ++i) {
    if (i > 0) text += ", ";
    text += schema_->field(i)->name();
  }
  return text;
}

}  // namespace velmora::algo
