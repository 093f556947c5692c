#include "velmoradb/core/arrow_ipc.h"

#include <arrow/compute/initialize.h>
#include <arrow/util/align_util.h>
#include <arrow/util/key_value_metadata.h>

#include <cstring>

namespace velmora {
namespace {

VelmoraError arrow_failure(const char* error_code, const char* prefix, const arrow::Status& status) {
  return make_error(error_code, std::string(prefix) + status.ToString());
}

const char* time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

std::string field_display(const arrow::Field& field) {
  return quote_name(field.name()) + ": " + type_display_name(*field.type()) + (field.nullable() ? "" : " not null");
}

std::string metadata_display(const arrow::KeyValueMetadata* metadata) {
  std::string text = "{";
  if (metadata != nullptr) {
    for (int64_t i = 0; i < metadata->size(); ++i) {
      if (i > 0) text += ", ";
      text += quote_name(metadata->key(i)) + ": " + quote_name(metadata->value(i));
    }
  }
  return text + "}";
}

bool is_ascii(const std::uint8_t* data, std::size_t size) {
  std::uint64_t high_bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    high_bits |= word;
  }
  for (; i < size; ++i) high_bits |= data[i];
  return (high_bits & 0x8080808080808080ull) == 0;
}

// A string column checked in full: offsets and lengths through the same column seen as binary,
// then its characters. When every byte the values span is ASCII the values are valid UTF-8
// whatever the offsets; otherwise each value is checked on its own.
template <typename OffsetType>
arrow::Status validate_string_column(const arrow::Array& column, const std::shared_ptr<arrow::DataType>& binary_type) {
  std::shared_ptr<arrow::ArrayData> as_binary = column.data()->Copy();
  as_binary->type = binary_type;
  ARROW_RETURN_NOT_OK(arrow::MakeArray(as_binary)->ValidateFull());
  if (column.length() == 0) return arrow::Status::OK();
  const auto* offsets = column.data()->GetValues<OffsetType>(1);
  const std::uint8_t* values = column.data()->buffers[2] != nullptr ? column.data()->buffers[2]->data() : nullptr;
  const auto first = static_cast<std::size_t>(offsets[0]);
  const auto last = static_cast<std::size_t>(offsets[column.length()]);
  if (last == first || (values != nullptr && is_ascii(values + first, last - first))) return arrow::Status::OK();
  return column.ValidateFull();
}

// What RecordBatch::ValidateFull checks, with a faster path for the common all-ASCII strings.
arrow::Status validate_batch_fully(const arrow::RecordBatch& batch) {
  ARROW_RETURN_NOT_OK(batch.Validate());
  for (int i = 0; i < batch.num_columns(); ++i) {
    const arrow::Array& column = *batch.column(i);
    arrow::Status status;
    switch (column.type_id()) {
      case arrow::Type::STRING:
        status = validate_string_column<std::int32_t>(column, arrow::binary());
        break;
      case arrow::Type::LARGE_STRING:
        status = validate_string_column<std::int64_t>(column, arrow::large_binary());
        break;
      default:
        status = column.ValidateFull();
        break;
    }
    if (!status.ok()) return arrow::Status::Invalid("In column ", i, ": ", status.ToString());
  }
  return arrow::Status::OK();
}

}  // namespace

Status initialize_arrow() {
  static const arrow::Status kInitialized = arrow::compute::Initialize();
  if (!kInitialized.ok()) return arrow_failure(code::kArrow, "Arrow compute initialisation failed: ", kInitialized);
  return Status::ok();
}

std::shared_ptr<arrow::Buffer> take_bytes(std::string&& bytes) {
  return arrow::Buffer::FromString(std::move(bytes));
}

Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> bytes,
                                                       const IpcReadErrors& errors) {
  arrow::io::BufferReader input(std::move(bytes));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(&input);
  if (!reader.ok()) return arrow_failure(errors.code, errors.stream_prefix, reader.status());
  return (*reader)->schema();
}

Result<IpcStreamReader> IpcStreamReader::open(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors) {
  IpcStreamReader reader;
  reader.errors_ = errors;
  reader.input_ = std::make_shared<arrow::io::BufferReader>(std::move(bytes));
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(reader.input_);
  if (!opened.ok()) return arrow_failure(errors.code, errors.stream_prefix, opened.status());
  reader.reader_ = std::move(*opened);
  reader.schema_ = reader.reader_->schema();
  return reader;
}

Result<std::shared_ptr<arrow::RecordBatch>> IpcStreamReader::next() {
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status status = reader_->ReadNext(&batch);
  if (!status.ok()) return arrow_failure(errors_.code, errors_.batch_prefix, status);
  if (batch == nullptr) return batch;
  // Bytes from outside may carry offsets or lengths that point anywhere: check them all
  // before any kernel reads the batch.
  status = validate_batch_fully(*batch);
  if (!status.ok()) return arrow_failure(errors_.code, errors_.batch_prefix, status);
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> check_outside_batch(std::shared_ptr<arrow::RecordBatch> batch,
                                                                const IpcReadErrors& errors) {
  auto aligned = arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                              arrow::default_memory_pool());
  if (!aligned.ok()) return arrow_failure(errors.code, errors.batch_prefix, aligned.status());
  const arrow::Status status = validate_batch_fully(**aligned);
  if (!status.ok()) return arrow_failure(errors.code, errors.batch_prefix, status);
  return std::move(*aligned);
}

Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors) {
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(bytes), errors));
  IpcStream stream;
  stream.schema = reader.schema();
  for (;;) {
    VLM_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, reader.next());
    if (batch == nullptr) break;
    stream.total_rows += static_cast<std::uint64_t>(batch->num_rows());
    stream.batches.push_back(std::move(batch));
  }
  return stream;
}

Result<IpcStreamWriter> IpcStreamWriter::open(const std::shared_ptr<arrow::Schema>& schema, int64_t initial_capacity) {
  IpcStreamWriter writer;
  auto sink = arrow::io::BufferOutputStream::Create(initial_capacity);
  if (!sink.ok()) return arrow_failure(code::kArrow, "invalid Arrow IPC schema: ", sink.status());
  writer.sink_ = *sink;
  auto stream_writer = arrow::ipc::MakeStreamWriter(writer.sink_, schema);
  if (!stream_writer.ok()) return arrow_failure(code::kArrow, "invalid Arrow IPC schema: ", stream_writer.status());
  writer.writer_ = *stream_writer;
  return writer;
}

Status IpcStreamWriter::write(const arrow::RecordBatch& batch) {
  const arrow::Status status = writer_->WriteRecordBatch(batch);
  if (!status.ok()) return arrow_failure(code::kArrow, "Arrow IPC write failed: ", status);
  return Status::ok();
}

Result<std::shared_ptr<arrow::Buffer>> IpcStreamWriter::finish() {
  const arrow::Status closed = writer_->Close();
  if (!closed.ok()) return arrow_failure(code::kArrow, "Arrow IPC write failed: ", closed);
  auto buffer = sink_->Finish();
  if (!buffer.ok()) return arrow_failure(code::kArrow, "Arrow IPC write failed: ", buffer.status());
  return *buffer;
}

std::string type_display_name(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" + std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) + ")";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIMESTAMP: {
      const auto& timestamp = static_cast<const arrow::TimestampType&>(type);
      const std::string zone = timestamp.timezone().empty() ? "None" : "Some(" + quote_name(timestamp.timezone()) + ")";
      return std::string("Timestamp(") + time_unit_name(timestamp.unit()) + ", " + zone + ")";
    }
    case Type::TIME32:
      return std::string("Time32(") + time_unit_name(static_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64:
      return std::string("Time64(") + time_unit_name(static_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::DURATION:
      return std::string("Duration(") + time_unit_name(static_cast<const arrow::DurationType&>(type).unit()) + ")";
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const auto& decimal = static_cast<const arrow::DecimalType&>(type);
      return "Decimal" + std::to_string(decimal.bit_width()) + "(" + std::to_string(decimal.precision()) + ", " +
             std::to_string(decimal.scale()) + ")";
    }
    case Type::LIST:
      return "List(" + field_display(*static_cast<const arrow::ListType&>(type).value_field()) + ")";
    case Type::LARGE_LIST:
      return "LargeList(" + field_display(*static_cast<const arrow::LargeListType&>(type).value_field()) + ")";
    case Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListType&>(type);
      return "FixedSizeList(" + field_display(*list.value_field()) + ", " + std::to_string(list.list_size()) + ")";
    }
    case Type::STRUCT: {
      std::string text = "Struct(";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) text += ", ";
        text += field_display(*type.field(i));
      }
      return text + ")";
    }
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(type);
      return "Map(" + field_display(*map.key_field()) + ", " + field_display(*map.item_field()) + ")";
    }
    case Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryType&>(type);
      return "Dictionary(" + type_display_name(*dictionary.index_type()) + ", " +
             type_display_name(*dictionary.value_type()) + ")";
    }
    default:
      return type.ToString();
  }
}

std::string schema_display(const arrow::Schema& schema) {
  std::string text = "[";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) text += ", ";
    text += field_display(*schema.field(i));
  }
  return text + "] metadata " + metadata_display(schema.metadata().get());
}

}  // namespace velmora
