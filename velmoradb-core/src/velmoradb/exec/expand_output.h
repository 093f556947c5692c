// What the graph operators share to build their output: the checked columns of an expansion,
// its line in a plan, and the batches of (input row, new columns) they make.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/exec/expand.h"

namespace velmora::exec {

struct ExpandColumns {
  int from_index = -1;
  int to_existing_index = -1;
};

// The spec against the input schema: an edge store, a UInt64 from column (and bound far
// column), new names not yet bound (WN-4002 naming the operator otherwise).
Result<ExpandColumns> check_expand_spec(const arrow::Schema& input, const ExpandSpec& spec, const char* operator_name);

// "Expand (a)-[r:knows]->(b:Person) ..." for plans; `hops` such as "*1..3" goes after the type.
std::string explain_expand(const char* name, const ExpandSpec& spec, const std::string& hops);

// "min..max" (built by appending: gcc 12 misreads some chains of string + as overlapping copies).
inline std::string hops_text(std::uint32_t min_hops, std::uint32_t max_hops) {
  std::string text = std::to_string(min_hops);
  text.append("..");
  text.append(std::to_string(max_hops));
  return text;
}

// A UInt64 column of `values`; with `valid`, a null where it holds 0.
inline std::shared_ptr<arrow::Array> uint64_column(const std::vector<std::uint64_t>& values,
                                                   const std::vector<std::uint8_t>* valid = nullptr) {
  arrow::UInt64Builder builder;
  const arrow::Status status = valid == nullptr ? builder.AppendValues(values) : builder.AppendValues(values.data(), static_cast<int64_t>(values.size()), valid->data());
  if (!status.ok()) throw std::bad_alloc();
  std::shared_ptr<arrow::Array> column;
  if (!builder.Finish(&column).ok()) throw std::bad_alloc();
  return column;
}

// A List<UInt64> column: list i holds values[offsets[i], offsets[i + 1]).
inline Result<std::shared_ptr<arrow::Array>> uint64_list_column(const std::vector<std::int32_t>& offsets,
                                                                const std::vector<std::uint64_t>& values,
                                                                const char* operator_name) {
  // The offsets are copied into the memory pool, as the values are: the query's memory bound
  // counts every byte a row of walks holds.
  arrow::Int32Builder offset_builder;
  std::shared_ptr<arrow::Array> offset_array;
  if (!offset_builder.AppendValues(offsets).ok() || !offset_builder.Finish(&offset_array).ok()) throw std::bad_alloc();
  auto list = arrow::ListArray::FromArrays(*offset_array, *uint64_column(values));
  if (!list.ok()) return arrow_failure(operator_name, list.status());
  return std::static_pointer_cast<arrow::Array>(*list);
}

// The input rows at `rows` (in that order) followed by `extra` columns, as one batch of `schema`.
inline Result<BatchPtr> assemble_rows(const BatchPtr& input, const std::vector<std::uint64_t>& rows,
                                      const SchemaPtr& schema, arrow::ArrayVector extra, const char* operator_name) {
  arrow::ArrayVector columns;
  if (input->num_columns() > 0) {
    auto indices = std::static_pointer_cast<arrow::UInt64Array>(uint64_column(rows));
    auto taken = take_rows(input, indices);
    if (!taken.ok()) return arrow_failure(operator_name, taken.status());
    columns = (*taken)->columns();
  }
  for (auto& column : extra) columns.push_back(std::move(column));
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(columns));
}

// The rows of a one-hop expansion: input row, eid and far node; unmatched rows (OPTIONAL) carry
// nulls.
class ExpandOutput {
 public:
  explicit ExpandOutput(bool nullable) : nullable_(nullable) {}
  void add(int64_t row, std::uint64_t eid, std::uint64_t far) {
    rows.push_back(static_cast<std::uint64_t>(row));
    eids.push_back(eid);
    far_nodes.push_back(far);
    if (nullable_) valid.push_back(1);
  }
  void add_unmatched(int64_t row) {
    rows.push_back(static_cast<std::uint64_t>(row));
    eids.push_back(0);
    far_nodes.push_back(0);
    valid.push_back(0);
  }
  std::size_t size() const { return rows.size(); }
  Result<BatchPtr> finish(const BatchPtr& input, const SchemaPtr& schema, bool with_eids, bool with_far,
                          const char* operator_name) const {
    arrow::ArrayVector extra;
    const std::vector<std::uint8_t>* validity = nullable_ ? &valid : nullptr;
    if (with_eids) extra.push_back(uint64_column(eids, validity));
    if (with_far) extra.push_back(uint64_column(far_nodes, validity));
    return assemble_rows(input, rows, schema, std::move(extra), operator_name);
  }

  std::vector<std::uint64_t> rows, eids, far_nodes;
  std::vector<std::uint8_t> valid;

 private:
  bool nullable_;
};

}  // namespace velmora::exec
