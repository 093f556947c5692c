/*
 * Scans one store's rows. make fixes the output schema: the id as the variable's column, then one
 * nullable column per property with the stored type. It also fixes the columns to read, adding the
 * version columns when the snapshot has an LSN, and checks that the predicate types as boolean or
 * null. next_batch reads a chunk's batches into pending_ and drops rows the snapshot cannot see.
 * It then maps the read columns onto the output schema, applies the predicate and skips any batch
 * left empty. open resets the chunk and pending cursors, so reopening starts over.
 */
#include "velmoradb/exec/node_scan.h"

#include "velmoradb/core/arrow_ipc.h"

namespace velmora::exec {

Result<OperatorPtr> NodeScanOperator::make(std::shared_ptr<StoreSnapshot> store, std::string variable,
                                           std::vector<std::string> properties, ExprPtr predicate) {
  std::unique_ptr<NodeScanOperator> scan(new NodeScanOperator());
  const std::string id_column = store->store().traits->id_column;
  arrow::FieldVector fields = {arrow::field(variable, arrow::uint64(), false)};
  scan->read_columns_ = {id_column};
  for (const std::string& key : properties) {
    // A property the store lacks fails make here, before any column is read.
    VLM_ASSIGN(std::shared_ptr<arrow::Field> stored, store->field(key));
    fields.push_back(arrow::field(variable + "." + key, stored->type(), true));
    scan->read_columns_.push_back(key);
  }
  // The version columns are read only when a snapshot LSN is set, the only case in which
  // next_batch calls filter_batch_visible.
  if (store->snapshot_lsn().has_value()) {
    scan->read_columns_.push_back(std::string(kCreatedLsnColumn));
    scan->read_columns_.push_back(std::string(kDeletedLsnColumn));
  }
  scan->schema_ = arrow::schema(std::move(fields));
  if (predicate != nullptr) {
    VLM_ASSIGN(std::shared_ptr<arrow::DataType> type, expr_type(*predicate, *scan->schema_));
    // A null-typed predicate is accepted here and keeps no rows in next_batch.
    if (type->id() != arrow::Type::BOOL && type->id() != arrow::Type::NA) {
      return make_error(code::kQueryType, "the filter of a scan must be boolean, not " + type_display_name(*type) +
                                              ": " + expr_to_string(*predicate));
    }
  }
  scan->store_ = std::move(store);
  scan->variable_ = std::move(variable);
  scan->properties_ = std::move(properties);
  scan->predicate_ = std::move(predicate);
  return OperatorPtr(std::move(scan));
}

Status NodeScanOperator::open(ExecContext& ctx) {
  ctx_ = &ctx;
  next_chunk_ = 0;
  pending_.clear();
  next_pending_ = 0;
  return Status::ok();
}

Result<BatchPtr> NodeScanOperator::next_batch() {
  const Store& store = store_->store();
  for (;;) {
    // Once pending_ is used up, the next chunk is read whole. The stop conditions are polled once
    // per chunk, and the stream ends after the last chunk.
    if (next_pending_ == pending_.size()) {
      if (next_chunk_ == store.manifest.chunks.size()) return BatchPtr();
      VLM_TRY(check_interrupt(*ctx_));
      VLM_ASSIGN(pending_, store_->read_chunk_columns(next_chunk_++, read_columns_));
      next_pending_ = 0;
      continue;
    }
    BatchPtr stored = std::move(pending_[next_pending_++]);
    if (store_->snapshot_lsn().has_value()) {
      VLM_ASSIGN(stored, filter_batch_visible(stored, *store_->snapshot_lsn()));
    }
    // A batch with no visible rows is skipped, not returned.
    if (stored->num_rows() == 0) continue;
    arrow::ArrayVector columns;
    columns.reserve(static_cast<std::size_t>(schema_->num_fields()));
    // Only the id and property columns are mapped, by position: read_columns_[i] becomes output
    // field i. The trailing version columns are dropped. Each column is found by name and must
    // match the output field's type, or the scan fails.
    for (std::size_t i = 0; i < properties_.size() + 1; ++i) {
      const std::string& name = read_columns_[i];
      const int index = first_field_index(*stored->schema(), name);
      if (index < 0 || !stored->column(index)->type()->Equals(*schema_->field(static_cast<int>(i))->type())) {
        return make_error(code::kArrow, std::string(store.traits->store_word) + " store " +
                                            quote_name(store.manifest.local_name) + ": a chunk's column " +
                                            quote_name(name) + " is missing or of another type");
      }
      columns.push_back(stored->column(index));
    }
    BatchPtr out = arrow::RecordBatch::Make(schema_, stored->num_rows(), std::move(columns));
    if (predicate_ != nullptr) {
      VLM_ASSIGN(std::shared_ptr<arrow::Array> mask, evaluate_array(*predicate_, *out, *ctx_));
      if (mask->type_id() != arrow::Type::BOOL) {
        // A null literal predicate keeps nothing; any other type was refused at make().
        continue;
      }
      auto kept = filter_rows(out, std::static_pointer_cast<arrow::BooleanArray>(mask));
      if (!kept.ok()) return arrow_failure("NodeScan", kept.status());
      out = std::move(*kept);
    }
    // The scan never returns a batch of zero rows. It keeps reading until some rows pass or the
    // chunks run out.
    if (out->num_rows() == 0) continue;
    return out;
  }
}

std::string NodeScanOperator::explain() const {
  return "NodeScan (" + variable_ + ":" + store_->store().manifest.local_name + ")" +
         explain_fetch_and_filter(properties_, predicate_.get());
}

}  // namespace velmora::exec
