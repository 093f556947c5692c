/*
 * Widens each input batch with property columns looked up by the uint64 ids in one input column.
 * make() resolves the id column and each property's stored type before anything runs, so a bad
 * request fails before execution. open() loads the requested columns into the store snapshot and
 * then opens the input, and next_batch() only gathers by id. next_batch() reads the pool through
 * ctx_, which only open() sets, so open() must come first. explain() shows an alias only where the
 * output name differs from "id_column.property".
 */
#include "velmoradb/exec/fetch_properties.h"

#include "velmoradb/exec/expand.h"

namespace velmora::exec {

Result<OperatorPtr> FetchPropertiesOperator::make(OperatorPtr input, std::shared_ptr<StoreSnapshot> store,
                                                  std::string id_column,
                                                  std::vector<std::pair<std::string, std::string>> property_to_output) {
  // Plain new because the constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<FetchPropertiesOperator> fetch(new FetchPropertiesOperator());
  const SchemaPtr& input_schema = input->output_schema();
  // Fails when id_column is missing from the input or is not UInt64; next_batch() relies on this
  // to cast the column without checking it.
  VLM_ASSIGN(fetch->id_index_, uint64_column_index(*input_schema, id_column, "FetchProperties"));
  arrow::FieldVector fields = input_schema->fields();
  for (const auto& [property, output] : property_to_output) {
    // A property the store does not hold fails here; the output field keeps the stored type but is
    // nullable, since a null id gathers a null.
    VLM_ASSIGN(std::shared_ptr<arrow::Field> stored, store->field(property));
    fields.push_back(arrow::field(output, stored->type(), true));
  }
  // The schema is the input's fields, then one field per pair in pair order; next_batch() appends
  // columns in that same order, and the two must stay aligned.
  fetch->schema_ = arrow::schema(std::move(fields));
  fetch->input_ = std::move(input);
  fetch->store_ = std::move(store);
  fetch->id_column_ = std::move(id_column);
  fetch->property_to_output_ = std::move(property_to_output);
  return OperatorPtr(std::move(fetch));
}

Status FetchPropertiesOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  std::vector<std::string> properties;
  // Only store property names are loaded; the output names matter only to the schema.
  for (const auto& [property, output] : property_to_output_) properties.push_back(property);
  // Every property's whole column in one pass over the chunks, before the first batch.
  VLM_TRY(store_->load_columns(properties));
  // If loading fails, the input is never opened.
  return input_->open(ctx);
}

Result<BatchPtr> FetchPropertiesOperator::next_batch() {
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  // The unchecked cast is safe only because make() verified that this index holds a UInt64 column.
  const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(id_index_));
  arrow::ArrayVector columns = batch->columns();
  for (const auto& [property, output] : property_to_output_) {
    VLM_ASSIGN(std::shared_ptr<arrow::Array> values, store_->gather(property, ids, ctx_->pool));
    columns.push_back(std::move(values));
  }
  // The row count comes from the input batch, because each gathered column has one value per id.
  return arrow::RecordBatch::Make(schema_, batch->num_rows(), std::move(columns));
}

std::string FetchPropertiesOperator::explain() const {
  std::string text = "FetchProperties " + id_column_ + ":" + store_->store().manifest.local_name + " [";
  for (std::size_t i = 0; i < property_to_output_.size(); ++i) {
    const auto& [property, output] = property_to_output_[i];
    // With id_column "a", the pair ("name", "a.name") prints as "name" and ("age", "years") prints
    // as "age AS years".
    text += (i > 0 ? ", " : "") + property + (output == id_column_ + "." + property ? "" : " AS " + output);
  }
  return text + "]";
}

}  // namespace velmora::exec
