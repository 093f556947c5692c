// What the relational operators' tests share: batches written as JSON per column, a source over
// them, and the result of running an operator as one table.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/exec/batch_source.h"
#include "velmoradb/exec/operator.h"

namespace velmora::exec::testing {

struct ColumnValues {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;  // the values, e.g. "[1, null, 3]"
};

inline std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

inline std::shared_ptr<arrow::Scalar> json_scalar(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ScalarFromJSONString(type, json).ValueOrDie();
}

inline SchemaPtr schema_of(const std::vector<ColumnValues>& columns) {
  arrow::FieldVector fields;
  for (const ColumnValues& column : columns) fields.push_back(arrow::field(column.name, column.type));
  return arrow::schema(fields);
}

// A batch of the columns; every column's JSON must hold the same number of values.
inline BatchPtr make_batch(const std::vector<ColumnValues>& columns) {
  arrow::ArrayVector arrays;
  for (const ColumnValues& column : columns) arrays.push_back(json_array(column.type, column.json));
  const std::int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(schema_of(columns), rows, arrays);
}

inline OperatorPtr source(SchemaPtr schema, std::vector<BatchPtr> batches) {
  return std::make_unique<BatchSourceOperator>(std::move(schema), std::move(batches));
}

// A source of one batch per entry of `chunks` (each the JSON of every column for that batch).
inline OperatorPtr source_of(const std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>>& fields,
                             const std::vector<std::vector<std::string>>& chunks) {
  std::vector<BatchPtr> batches;
  std::vector<ColumnValues> columns;
  for (const auto& [name, type] : fields) columns.push_back({name, type, "[]"});
  for (const auto& chunk : chunks) {
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i].json = chunk[i];
    batches.push_back(make_batch(columns));
  }
  for (auto& column : columns) column.json = "[]";
  return source(schema_of(columns), std::move(batches));
}

// Hands out `batches` in order and cancels `token` as it hands out the `cancel_at`-th (counted
// from 1), keeping count of what it handed out: how far an operator reads past a cancellation.
class CancellingSource final : public Operator {
 public:
  CancellingSource(std::vector<BatchPtr> batches, CancelToken* token, std::size_t cancel_at)
      : schema_(batches.front()->schema()), batches_(std::move(batches)), token_(token), cancel_at_(cancel_at) {}
  const SchemaPtr& output_schema() const override { return schema_; }
  Status open(ExecContext&) override { return Status::ok(); }
  Result<BatchPtr> next_batch() override {
    if (handed_out_ == batches_.size()) return BatchPtr();
    if (++handed_out_ == cancel_at_) token_->cancel();
    return batches_[handed_out_ - 1];
  }
  std::string explain() const override { return "CancellingSource"; }
  std::size_t handed_out() const { return handed_out_; }

 private:
  SchemaPtr schema_;
  std::vector<BatchPtr> batches_;
  CancelToken* token_;
  std::size_t cancel_at_;
  std::size_t handed_out_ = 0;
};

// `count` copies of `batch`.
inline std::vector<BatchPtr> repeated(const BatchPtr& batch, std::size_t count) {
  return std::vector<BatchPtr>(count, batch);
}

// Runs `op` to its end; the batches as one table of the operator's schema.
inline Result<std::shared_ptr<arrow::Table>> run_to_table(Operator& op, ExecContext& ctx) {
  VLM_ASSIGN(std::vector<BatchPtr> batches, collect(op, ctx));
  for (const BatchPtr& batch : batches) {
    if (!batch->schema()->Equals(*op.output_schema(), false)) {
      return make_error(code::kQueryRuntime, "a batch's schema " + batch->schema()->ToString() +
                                                 " differs from the declared " + op.output_schema()->ToString());
    }
  }
  auto table = arrow::Table::FromRecordBatches(op.output_schema(), batches);
  if (!table.ok()) return make_error(code::kQueryRuntime, table.status().ToString());
  auto combined = (*table)->CombineChunks();
  if (!combined.ok()) return make_error(code::kQueryRuntime, combined.status().ToString());
  return *combined;
}

// The table of `columns` (names, types and values), for comparison with an operator's output.
inline std::shared_ptr<arrow::Table> expected_table(const std::vector<ColumnValues>& columns) {
  return arrow::Table::FromRecordBatches(schema_of(columns), {make_batch(columns)}).ValueOrDie();
}

inline void expect_tables_equal(const std::shared_ptr<arrow::Table>& actual, const std::shared_ptr<arrow::Table>& expected) {
  ASSERT_TRUE(actual->schema()->Equals(*expected->schema(), false))
      << "schema " << actual->schema()->ToString() << "\nexpected " << expected->schema()->ToString();
  EXPECT_TRUE(actual->Equals(*expected)) << "got\n" << actual->ToString() << "\nexpected\n" << expected->ToString();
}

// Kernels registered once per test process.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initialize_arrow().is_ok()); }
  ExecContext ctx_;
};

}  // namespace velmora::exec::testing
