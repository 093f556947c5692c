#include "velmoradb/core/exec.h"

#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/column.h"

namespace velmora {
namespace {

constexpr std::uint64_t kNullKey = std::numeric_limits<std::uint64_t>::max();

// Up to this many leading rows, top-k keeps a bounded heap while scanning the keys instead of
// sorting every row.
constexpr std::uint64_t kHeapSelectLimit = 1024;

constexpr IpcReadErrors kNodeScanErrors = {code::kExecOperator, "invalid NodeScan Arrow stream: ",
                                           "invalid NodeScan batch: "};

VelmoraError operator_error(std::string message) { return make_error(code::kExecOperator, std::move(message)); }

VelmoraError arrow_error(const char* prefix, const arrow::Status& status) {
  return operator_error(prefix + status.ToString());
}

VelmoraError not_opened() { return operator_error("operator must be opened before next_batch"); }

// The text of a failed field lookup, as Arrow words it: the names stand as they are, between
// plain double quotes. Built here so that it reads the same whatever Arrow release is in use.
std::string missing_field_text(const arrow::Schema& schema, const std::string& name) {
  std::string text = "Schema error: Unable to get field named \"" + name + "\". Valid fields: [";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + schema.field(i)->name() + "\"";
  }
  return text + "]";
}

// Types equal but for the nullability and metadata of the fields inside them.
std::shared_ptr<arrow::DataType> relaxed_type(const std::shared_ptr<arrow::DataType>& type) {
  return with_child_fields(type, [](const std::shared_ptr<arrow::Field>& field) {
    return arrow::field(field->name(), relaxed_type(field->type()), /*nullable=*/true);
  });
}

// One bit per row: the value equals `value` and the slot is not null. The mask has no nulls.
Result<std::shared_ptr<arrow::BooleanArray>> equality_mask(const arrow::UInt64Array& column, std::uint64_t value) {
  const std::int64_t rows = column.length();
  auto allocated = arrow::AllocateBitmap(rows);
  if (!allocated.ok()) return arrow_error("Filter failed: ", allocated.status());
  std::shared_ptr<arrow::Buffer> bitmap = std::move(*allocated);
  std::uint8_t* bits = bitmap->mutable_data();
  const std::uint64_t* values = column.raw_values();
  const std::int64_t whole_bytes = rows / 8;
  for (std::int64_t byte = 0; byte < whole_bytes; ++byte) {
    const std::uint64_t* v = values + byte * 8;
    bits[byte] = static_cast<std::uint8_t>((v[0] == value) | (v[1] == value) << 1 | (v[2] == value) << 2 |
                                           (v[3] == value) << 3 | (v[4] == value) << 4 | (v[5] == value) << 5 |
                                           (v[6] == value) << 6 | (v[7] == value) << 7);
  }
  if (rows % 8 != 0) {
    std::uint8_t last = 0;
    for (std::int64_t i = whole_bytes * 8; i < rows; ++i) last |= static_cast<std::uint8_t>((values[i] == value) << (i % 8));
    bits[whole_bytes] = last;
  }
  if (column.null_count() > 0) {
    // A null slot may hold any bytes, the value included: clear it through the validity bits.
    auto valid = arrow::internal::BitmapAnd(arrow::default_memory_pool(), bits, 0, column.null_bitmap_data(),
                                            column.offset(), rows, 0);
    if (!valid.ok()) return arrow_error("Filter failed: ", valid.status());
    bitmap = std::move(*valid);
  }
  return std::make_shared<arrow::BooleanArray>(rows, std::move(bitmap));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Leaves

Status BatchSourceOperator::open(ExecCtx&) {
  position_ = 0;
  opened_ = true;
  return Status::ok();
}

Result<BatchPtr> BatchSourceOperator::next_batch() {
  if (!opened_) return not_opened();
  if (position_ >= batches_.size()) return BatchPtr();
  return batches_[position_++];
}

Status BatchSourceOperator::close() {
  position_ = 0;
  opened_ = false;
  return Status::ok();
}

std::shared_ptr<arrow::Schema> BatchSourceOperator::output_schema() const {
  return batches_.empty() ? arrow::schema(arrow::FieldVector{}) : batches_.front()->schema();
}

Status NodeScanOperator::open(ExecCtx& ctx) {
  batches_.clear();
  position_ = 0;
  // Every chunk is read (at a snapshot: and narrowed to its visible rows) before the scan
  // decodes any. Narrowing decodes and checks a chunk with the visibility filter's wording;
  // its batches are kept as they are rather than encoded again only to be decoded here.
  // Bytes no checksum vouches for are held to what their schema declares of nulls too.
  std::vector<std::pair<std::shared_ptr<arrow::Buffer>, bool>> streams;
  for (const ChunkRef& chunk : store_.manifest.chunks) {
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> bytes, read_chunk_ipc_stream(store_, chunk, ChunkUse::kDecodedByCaller));
    VLM_ASSIGN(fs::path file, chunk_file(store_, chunk));
    VLM_ASSIGN(std::optional<SegmentChecksum> checksum, load_chunk_checksum(file));
    const bool unvouched = !checksum.has_value();
    if (!ctx.snapshot_lsn.has_value()) {
      streams.emplace_back(std::move(bytes), unvouched);
      continue;
    }
    // Batch by batch, as the store's visibility filter does, so problems come in stream order.
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(bytes)));
    VLM_TRY(check_schema_text(*reader.schema()));
    for (;;) {
      VLM_ASSIGN(BatchPtr batch, reader.next());
      if (batch == nullptr) break;
      if (unvouched) VLM_TRY(check_declared_nulls(*batch));
      VLM_ASSIGN(BatchPtr rows, filter_batch_visible(batch, *ctx.snapshot_lsn));
      batches_.push_back(std::move(rows));
    }
  }
  for (auto& [bytes, unvouched] : streams) {
    VLM_ASSIGN(IpcStream stream, read_ipc_stream(std::move(bytes), kNodeScanErrors));
    VLM_TRY(check_schema_text(*stream.schema, kNodeScanErrors));
    for (BatchPtr& batch : stream.batches) {
      if (unvouched) VLM_TRY(check_declared_nulls(*batch, kNodeScanErrors));
      batches_.push_back(std::move(batch));
    }
  }
  // Known from what was read; only a store whose chunks hold no batch is asked again.
  if (!batches_.empty()) {
    schema_ = batches_.front()->schema();
  } else {
    VLM_ASSIGN(schema_, first_chunk_schema(store_));
    if (schema_ == nullptr) schema_ = empty_store_schema(*store_.traits);
  }
  opened_ = true;
  return Status::ok();
}

Result<BatchPtr> NodeScanOperator::next_batch() {
  if (!opened_) return not_opened();
  if (position_ >= batches_.size()) return BatchPtr();
  return batches_[position_++];
}

Status NodeScanOperator::close() {
  batches_.clear();
  position_ = 0;
  opened_ = false;
  return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Inner operators

OperatorPtr FilterOperator::eq_u64(OperatorPtr input, std::string column, std::uint64_t value) {
  return std::make_unique<FilterOperator>(std::move(input), std::move(column), value);
}

Result<BatchPtr> FilterOperator::next_batch() {
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  const int index = first_field_index(*batch->schema(), column_);
  if (index < 0) return operator_error("filter column not found: " + column_);
  if (batch->schema()->field(index)->type()->id() != arrow::Type::UINT64) {
    return operator_error("Filter currently supports UInt64 equality");
  }
  const auto& column = static_cast<const arrow::UInt64Array&>(*batch->column(index));
  VLM_ASSIGN(std::shared_ptr<arrow::BooleanArray> mask, equality_mask(column, value_));
  auto filtered = filter_rows(batch, mask);
  if (!filtered.ok()) return arrow_error("Filter failed: ", filtered.status());
  return std::move(*filtered);
}

Result<BatchPtr> ProjectOperator::next_batch() {
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  const arrow::Schema& schema = *batch->schema();
  std::vector<int> indices;
  indices.reserve(columns_.size());
  for (const std::string& name : columns_) {
    const int index = first_field_index(schema, name);
    if (index < 0) return operator_error("Project failed: " + missing_field_text(schema, name));
    indices.push_back(index);
  }
  auto projected = batch->SelectColumns(indices);
  if (!projected.ok()) return arrow_error("Project failed: ", projected.status());
  return std::move(*projected);
}

std::shared_ptr<arrow::Schema> ProjectOperator::output_schema() const {
  const std::shared_ptr<arrow::Schema> input = input_->output_schema();
  arrow::FieldVector fields;
  fields.reserve(columns_.size());
  for (const std::string& name : columns_) {
    const int index = first_field_index(*input, name);
    fields.push_back(index >= 0 ? input->field(index) : arrow::field(name, arrow::null()));
  }
  return arrow::schema(std::move(fields));
}

std::vector<std::uint64_t> top_k_row_indices(const arrow::UInt64Array& keys, std::optional<std::uint64_t> limit,
                                             std::uint64_t skip) {
  const std::uint64_t rows = static_cast<std::uint64_t>(keys.length());
  const std::uint64_t start = std::min(rows, skip);
  std::uint64_t end = rows;
  if (limit.has_value()) {
    const std::uint64_t wanted = *limit > kNullKey - skip ? kNullKey : skip + *limit;
    end = std::min(rows, wanted);
  }
  if (start >= end) return {};

  const std::uint64_t* values = keys.raw_values();
  const bool has_nulls = keys.null_count() > 0;
  const auto key_of = [&](std::uint64_t row) {
    return has_nulls && keys.IsNull(static_cast<std::int64_t>(row)) ? kNullKey : values[row];
  };
  // Ordering (key, row) pairs lexicographically is the stable order by key: no two pairs tie,
  // so any selection or sort of the pairs gives exactly the stable result.
  using Entry = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Entry> entries;
  if (end < rows && end <= kHeapSelectLimit) {
    // The `end` smallest pairs seen so far, the largest of them on top; most rows only meet
    // one comparison with the top's key.
    entries.reserve(end);
    std::uint64_t row = 0;
    for (; row < end; ++row) entries.emplace_back(key_of(row), row);
    std::make_heap(entries.begin(), entries.end());
    std::uint64_t top_key = entries.front().first;
    for (; row < rows; ++row) {
      const std::uint64_t key = key_of(row);
      // A key equal to the top's loses: its row comes later.
      if (key >= top_key) continue;
      std::pop_heap(entries.begin(), entries.end());
      entries.back() = Entry(key, row);
      std::push_heap(entries.begin(), entries.end());
      top_key = entries.front().first;
    }
    std::sort_heap(entries.begin(), entries.end());
  } else {
    entries.resize(rows);
    for (std::uint64_t row = 0; row < rows; ++row) entries[row] = Entry(key_of(row), row);
    if (end < rows) {
      std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(end), entries.end());
      entries.resize(end);
    }
    std::sort(entries.begin(), entries.end());
  }
  std::vector<std::uint64_t> indices;
  indices.reserve(end - start);
  for (std::uint64_t position = start; position < end; ++position) indices.push_back(entries[position].second);
  return indices;
}

Result<BatchPtr> TopKOperator::next_batch() {
  VLM_ASSIGN(BatchPtr batch, input_->next_batch());
  if (batch == nullptr) return batch;
  const int index = first_field_index(*batch->schema(), column_);
  if (index < 0) return operator_error("TopK column not found: " + column_);
  if (batch->schema()->field(index)->type()->id() != arrow::Type::UINT64) {
    return operator_error("TopK currently supports UInt64 ordering");
  }
  const auto& keys = static_cast<const arrow::UInt64Array&>(*batch->column(index));
  std::vector<std::uint64_t> rows = top_k_row_indices(keys, limit_, skip_);
  const auto count = static_cast<std::int64_t>(rows.size());
  auto indices = std::make_shared<arrow::UInt64Array>(count, arrow::Buffer::FromVector(std::move(rows)));
  auto taken = take_rows(batch, indices);
  if (!taken.ok()) return arrow_error("TopK failed: ", taken.status());
  return std::move(*taken);
}

std::shared_ptr<arrow::Schema> HashAggregateOperator::output_schema() const {
  return arrow::schema({arrow::field("count", arrow::uint64(), false)});
}

Status HashAggregateOperator::open(ExecCtx& ctx) {
  VLM_TRY(input_->open(ctx));
  done_ = false;
  return Status::ok();
}

Result<BatchPtr> HashAggregateOperator::next_batch() {
  if (done_) return BatchPtr();
  done_ = true;
  std::uint64_t total = 0;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, input_->next_batch());
    if (batch == nullptr) break;
    total += static_cast<std::uint64_t>(batch->num_rows());
  }
  arrow::UInt64Builder builder;
  arrow::Status appended = builder.Append(total);
  if (!appended.ok()) return arrow_error("HashAggregate failed: ", appended);
  auto counts = builder.Finish();
  if (!counts.ok()) return arrow_error("HashAggregate failed: ", counts.status());
  auto schema = output_schema();
  auto result = arrow::RecordBatch::Make(std::move(schema), 1, {std::move(*counts)});
  arrow::Status valid = result->Validate();
  if (!valid.ok()) return arrow_error("HashAggregate failed: ", valid);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Driver

Result<std::vector<BatchPtr>> execute_to_batches(PhysicalOperator& op, ExecCtx& ctx) {
  VLM_TRY(op.open(ctx));
  std::vector<BatchPtr> batches;
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, op.next_batch());
    if (batch == nullptr) break;
    batches.push_back(std::move(batch));
  }
  VLM_TRY(op.close());
  return batches;
}

// ---------------------------------------------------------------------------------------------
// The result stream

std::vector<BatchPtr> conform_result_batches(std::vector<BatchPtr> batches) {
  if (batches.size() < 2) return batches;
  const std::shared_ptr<arrow::Schema>& first = batches.front()->schema();
  const int columns = first->num_fields();
  arrow::FieldVector fields = first->fields();
  bool changed = false;
  for (int i = 0; i < columns; ++i) {
    const auto& declared = first->field(i);
    bool holds_nulls = false;
    bool nested_differs = false;
    for (const BatchPtr& batch : batches) {
      const arrow::Schema& schema = *batch->schema();
      // A batch of another shape is left to the writer, which refuses it.
      if (schema.num_fields() != columns || schema.field(i)->name() != declared->name()) return batches;
      const auto& type = schema.field(i)->type();
      if (!type->Equals(*declared->type())) {
        if (!relaxed_type(type)->Equals(*relaxed_type(declared->type()))) return batches;
        nested_differs = true;
      }
      holds_nulls = holds_nulls || batch->column(i)->null_count() > 0;
    }
    // Under the first batch's schema, except where a later batch would break it: nulls in a
    // column declared non-nullable, or nested fields declared otherwise.
    if ((!declared->nullable() && holds_nulls) || nested_differs) {
      fields[static_cast<std::size_t>(i)] =
          declared->WithType(nested_differs ? relaxed_type(declared->type()) : declared->type())
              ->WithNullable(declared->nullable() || holds_nulls);
      changed = true;
    }
  }
  const auto schema = changed ? arrow::schema(std::move(fields), first->metadata()) : first;
  for (BatchPtr& batch : batches) {
    if (batch->schema() == schema || batch->schema()->Equals(*schema, /*check_metadata=*/true)) continue;
    batch = arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
  }
  return batches;
}

Result<std::uint64_t> measure_ipc_stream(const std::vector<BatchPtr>& batches) {
  // Counts the bytes without keeping them: the data buffers are not copied.
  auto counter = std::make_shared<arrow::io::MockOutputStream>();
  VLM_TRY(write_ipc_stream(batches, counter));
  return static_cast<std::uint64_t>(counter->GetExtentBytesWritten());
}

Status write_ipc_stream_into(const std::vector<BatchPtr>& batches, std::uint8_t* out, std::uint64_t size) {
  auto target = std::make_shared<arrow::MutableBuffer>(out, static_cast<std::int64_t>(size));
  auto sink = std::make_shared<arrow::io::FixedSizeBufferWriter>(target);
  sink->set_memcopy_threads(1);  // the engine starts no threads
  VLM_TRY(write_ipc_stream(batches, sink));
  auto written = sink->Tell();
  if (!written.ok() || static_cast<std::uint64_t>(*written) != size) {
    return make_error(code::kArrow, "Arrow IPC write failed: stream size changed while writing");
  }
  return Status::ok();
}

}  // namespace velmora
