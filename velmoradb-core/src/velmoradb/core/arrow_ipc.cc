/*
 * Reads and writes Arrow IPC streams for the engine and checks bytes from outside before any
 * kernel reads them. IpcStreamReader opens a stream with alignment repair, and each batch it
 * returns has passed validate_batch_fully, which checks offsets, lengths and UTF-8;
 * read_ipc_stream collects such batches. Batches that arrive already decoded go through
 * check_outside_batch, which aligns and validates them and then runs the not-null check;
 * check_schema_text separately checks names, metadata and time zones for UTF-8. filter_rows and
 * take_rows select rows, sending string-view, binary-view and run-end-encoded columns around the
 * kernels that cannot take them. IpcStreamWriter writes batches and reports a descriptor's own
 * write error instead of Arrow's wrapped one.
 */
#include "velmoradb/core/arrow_ipc.h"

#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/io/memory.h>
#include <arrow/util/align_util.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>
#include <cstring>

#include "velmoradb/core/io.h"
#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

// The prefix is joined directly to Arrow's status text, so each prefix carries its own separator,
// as the callers' "...: " prefixes do.
VelmoraError arrow_failure(const char* error_code, const char* prefix, const arrow::Status& status) {
  return make_error(error_code, std::string(prefix) + status.ToString());
}

// Used by type_display_name; "Unknown" is reached only for a value outside the four enumerators
// handled here.
const char* time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

// The quoted name, a colon, the type's display name, and " not null" only when the field is
// declared not nullable; nullable fields get no suffix.
std::string field_display(const arrow::Field& field) {
  return quote_name(field.name()) + ": " + type_display_name(*field.type()) + (field.nullable() ? "" : " not null");
}

// A null pointer and empty metadata both give "{}"; keys and values are both quoted.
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

// ORs the bytes together, eight at a time through memcpy so no unaligned load is made, then the
// remaining tail byte by byte. Any byte with its high bit set makes the matching lane of the mask
// non-zero. For example, 20 bytes take two words (16 bytes) and then four single bytes. An empty
// range counts as ASCII.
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
  // The copy shares the column's buffers but carries its own type, so the same offsets and bytes
  // can be validated as binary: bounds and offsets are checked, characters are not.
  std::shared_ptr<arrow::ArrayData> as_binary = column.data()->Copy();
  as_binary->type = binary_type;
  ARROW_RETURN_NOT_OK(arrow::MakeArray(as_binary)->ValidateFull());
  // An empty column returns here, before any offset is read.
  if (column.length() == 0) return arrow::Status::OK();
  const auto* offsets = column.data()->GetValues<OffsetType>(1);
  const std::uint8_t* values = column.data()->buffers[2] != nullptr ? column.data()->buffers[2]->data() : nullptr;
  // GetValues already applies the array's own offset, so offsets[0] and offsets[length] bound
  // exactly the bytes this slice spans: offsets 3, 5 and 9 over two rows give bytes 3 to 9, six
  // bytes scanned.
  const auto first = static_cast<std::size_t>(offsets[0]);
  const auto last = static_cast<std::size_t>(offsets[column.length()]);
  // An empty span or an all-ASCII span passes without a per-value check. A missing data buffer
  // with a non-empty span is left to the full validation below.
  if (last == first || (values != nullptr && is_ascii(values + first, last - first))) return arrow::Status::OK();
  // Validating again under the string type checks each value's UTF-8 on its own, which is needed
  // once any byte is non-ASCII.
  return column.ValidateFull();
}

// Whether a field declared not nullable in `field`'s type tree (itself included) holds a null
// anywhere in `data`, rows or not: the cheap look (null counts the reader has already checked
// against the bitmaps) that tells whether declared_nulls needs to look slot by slot.
bool may_hold_declared_nulls(const arrow::ArrayData& data, const arrow::Field& field) {
  // A non-nullable field with any null at all answers true, even when no row reaches that null;
  // declared_nulls then decides slot by slot.
  if (!field.nullable() && data.GetNullCount() > 0) return true;
  const arrow::DataType& type = *field.type();
  // Dictionary and run-end-encoded values are not descended into, matching declared_nulls, whose
  // switch also leaves them alone.
  if (type.id() == arrow::Type::DICTIONARY || type.id() == arrow::Type::RUN_END_ENCODED) return false;
  // Bounded by the smaller of the type's field count and the data's child count, so a mismatch
  // between them never indexes past either.
  const auto children = std::min<std::size_t>(static_cast<std::size_t>(type.num_fields()), data.child_data.size());
  for (std::size_t j = 0; j < children; ++j) {
    if (may_hold_declared_nulls(*data.child_data[j], *type.field(static_cast<int>(j)))) return true;
  }
  return false;
}

// Which slots of a child array a row reaches, from the slots of its parent that a row reaches
// (`live`, nullptr for all of them) and are valid.
using LiveSlots = std::vector<bool>;
// A null `live` stands for every slot reached, as for a top-level column.
bool reached(const LiveSlots* live, int64_t slot) { return live == nullptr || (*live)[static_cast<std::size_t>(slot)]; }

// Marks each child value that a reached, non-null list covers, through value_offset and
// value_length, so list views' ranges may overlap and fixed-size lists work alike. Example:
// offsets 0, 2, 4, 7 with the middle list null mark values 0, 1, 4, 5 and 6, leaving 2 and 3
// unmarked. The bounds were already checked by full validation.
template <typename ListLike>
LiveSlots list_values_reached(const ListLike& list, const LiveSlots* live) {
  LiveSlots values(static_cast<std::size_t>(list.values()->length()), false);
  for (int64_t i = 0; i < list.length(); ++i) {
    if (!reached(live, i) || list.IsNull(i)) continue;
    const auto begin = static_cast<std::size_t>(list.value_offset(i));
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(begin), static_cast<std::size_t>(list.value_length(i)), true);
  }
  return values;
}

// The nulls that fields declared not nullable hold where a row reaches them: the column's own,
// a struct member's at the struct's valid slots, a list's (map's, list view's) values within
// its valid lists, a union member's at the slots that choose it. A null no row reaches (under
// a null struct slot, between lists) breaks no declaration. The batch's buffers and offsets
// are already checked in full.
arrow::Status declared_nulls(const arrow::Array& array, const arrow::Field& field, const LiveSlots* live,
                             const std::string& path) {
  // Most batches stop here: the cheap count-based look finds no null under any non-nullable field.
  if (!may_hold_declared_nulls(*array.data(), field)) return arrow::Status::OK();
  // The field's own nulls count only at reached slots; the first one found is reported with its
  // dotted path and slot.
  if (!field.nullable() && array.null_count() > 0) {
    for (int64_t i = 0; i < array.length(); ++i) {
      if (reached(live, i) && array.IsNull(i)) {
        return arrow::Status::Invalid("field ", path, " is declared not null but holds a null at slot ", i);
      }
    }
  }
  const arrow::DataType& type = *array.type();
  // Recurses into member `index`, extending the path with the member's name made lossy UTF-8 and
  // quoted, so the message stays printable whatever the name holds.
  auto child = [&](const std::shared_ptr<arrow::Array>& values, int index, const LiveSlots* reached_slots) {
    const auto& member = type.field(index);
    return declared_nulls(*values, *member, reached_slots, path + "." + quote_name(utf8_lossy(member->name())));
  };
  switch (type.id()) {
    case arrow::Type::STRUCT: {
      const auto& parent = static_cast<const arrow::StructArray&>(array);
      // Struct members are aligned with the struct's slots, so a member slot is reached when the
      // struct slot is reached and valid.
      LiveSlots members(static_cast<std::size_t>(array.length()));
      for (int64_t i = 0; i < array.length(); ++i) members[static_cast<std::size_t>(i)] = reached(live, i) && array.IsValid(i);
      for (int j = 0; j < type.num_fields(); ++j) ARROW_RETURN_NOT_OK(child(parent.field(j), j, &members));
      return arrow::Status::OK();
    }
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      // A map is handled as a list whose single child is its entries struct, so keys and items are
      // checked through the struct case.
      const auto& list = static_cast<const arrow::ListArray&>(array);
      const LiveSlots values = list_values_reached(list, live);
      return child(list.values(), 0, &values);
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      const LiveSlots values = list_values_reached(list, live);
      return child(list.values(), 0, &values);
    }
    case arrow::Type::LIST_VIEW: {
      const auto& list = static_cast<const arrow::ListViewArray&>(array);
      const LiveSlots values = list_values_reached(list, live);
      return child(list.values(), 0, &values);
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& list = static_cast<const arrow::LargeListViewArray&>(array);
      const LiveSlots values = list_values_reached(list, live);
      return child(list.values(), 0, &values);
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      const LiveSlots values = list_values_reached(list, live);
      return child(list.values(), 0, &values);
    }
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION: {
      const auto& un = static_cast<const arrow::UnionArray&>(array);
      const bool dense = type.id() == arrow::Type::DENSE_UNION;
      for (int j = 0; j < type.num_fields(); ++j) {
        // A sparse union's members come cut to the union's slots; a dense one's whole, indexed
        // by the union's offsets.
        const std::shared_ptr<arrow::Array> member = un.field(j);
        // Sized to the member's own length: for a dense union that is the whole child, which the
        // union's offsets index into.
        LiveSlots members(static_cast<std::size_t>(member->length()), false);
        for (int64_t i = 0; i < array.length(); ++i) {
          // Only slots whose type id picks member j mark it; other members' values at that slot
          // belong to no row.
          if (!reached(live, i) || un.child_id(i) != j) continue;
          const int64_t slot = dense ? static_cast<const arrow::DenseUnionArray&>(array).value_offset(i) : i;
          members[static_cast<std::size_t>(slot)] = true;
        }
        ARROW_RETURN_NOT_OK(child(member, j, &members));
      }
      return arrow::Status::OK();
    }
    default:
      return arrow::Status::OK();
  }
}

// What RecordBatch::ValidateFull checks, with a faster path for the common all-ASCII strings.
arrow::Status validate_batch_fully(const arrow::RecordBatch& batch) {
  // The cheap structural check runs first, then each column is checked in full.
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
    // Errors name the column's index so the caller can locate the bad column.
    if (!status.ok()) return arrow::Status::Invalid("In column ", i, ": ", status.ToString());
  }
  return arrow::Status::OK();
}

// The type with every string_view and binary_view inside it replaced by its large twin, or
// nullptr when it holds none. Dictionaries need none: selecting rows only moves their indices.
std::shared_ptr<arrow::DataType> view_free_twin(const std::shared_ptr<arrow::DataType>& type) {
  // Example: list<string_view> gives list<large_utf8>, while struct<int32> gives nullptr. A
  // dictionary returns nullptr at once and its value type is not looked into.
  switch (type->id()) {
    case arrow::Type::STRING_VIEW: return arrow::large_utf8();
    case arrow::Type::BINARY_VIEW: return arrow::large_binary();
    case arrow::Type::DICTIONARY: return nullptr;
    default: break;
  }
  bool changed = false;
  // with_child_fields rebuilds the type with each child mapped; `changed` records whether any
  // child actually changed, so a type with no views returns nullptr rather than an equal copy.
  auto twin = with_child_fields(type, [&changed](const std::shared_ptr<arrow::Field>& field) {
    auto child = view_free_twin(field->type());
    if (child == nullptr) return field;
    changed = true;
    return field->WithType(std::move(child));
  });
  return changed ? twin : nullptr;
}

// Whether `type` is run-end encoded or holds such a type at any depth: Arrow's take kernel has
// none for them, and no cast leads to a type it has one for.
bool holds_run_end_encoded(const arrow::DataType& type) {
  // Dictionaries are searched through their value type; every other type through its child fields.
  if (type.id() == arrow::Type::RUN_END_ENCODED) return true;
  if (type.id() == arrow::Type::DICTIONARY) {
    return holds_run_end_encoded(*static_cast<const arrow::DictionaryType&>(type).value_type());
  }
  for (const auto& field : type.fields()) {
    if (holds_run_end_encoded(*field->type())) return true;
  }
  return false;
}

// Columns the kernels cannot take from directly.
bool needs_column_take(const arrow::Schema& schema) {
  // A single such column sends the whole batch down the column-by-column path.
  for (const auto& field : schema.fields()) {
    if (view_free_twin(field->type()) != nullptr || holds_run_end_encoded(*field->type())) return true;
  }
  return false;
}

// The rows at `indices` as slices of consecutive rows put end to end: slicing and concatenating
// work for every type. The visibility filter asks for rising indices, mostly in long runs.
arrow::Result<std::shared_ptr<arrow::Array>> take_by_slices(const std::shared_ptr<arrow::Array>& column,
                                                            const arrow::UInt64Array& indices) {
  // `i` runs one past the last index so the final run is flushed. Example: indices 4, 5, 6, 9, 10
  // over 12 rows give slices (4, 3) and (9, 2), concatenated into five rows. A repeated or falling
  // index starts a new run of one row, so any order still works, only more slowly.
  const int64_t count = indices.length();
  // No indices give an empty slice that keeps the column's type.
  if (count == 0) return column->Slice(0, 0);
  arrow::ArrayVector slices;
  int64_t start = 0;
  for (int64_t i = 1; i <= count; ++i) {
    if (i < count && indices.Value(i) == indices.Value(i - 1) + 1) continue;
    const auto first = static_cast<int64_t>(indices.Value(start));
    // Each run is bounds-checked before slicing, since slicing does not reject a range past the
    // column's end here.
    if (first < 0 || first + (i - start) > column->length()) return arrow::Status::IndexError("take index out of bounds");
    slices.push_back(column->Slice(first, i - start));
    start = i;
  }
  // A single run is returned as that slice, with no concatenation.
  if (slices.size() == 1) return slices.front();
  return arrow::Concatenate(slices);
}

arrow::Result<std::shared_ptr<arrow::Array>> take_column(const std::shared_ptr<arrow::Array>& column,
                                                         const std::shared_ptr<arrow::UInt64Array>& indices) {
  // Run-end encoding is tested first, so a column holding both views and run-end encoding goes
  // through slices.
  if (holds_run_end_encoded(*column->type())) return take_by_slices(column, *indices);
  auto twin = view_free_twin(column->type());
  if (twin == nullptr) {
    ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(column, indices));
    return taken.make_array();
  }
  // Example: a string_view column is cast to large_utf8, taken, then cast back to string_view, so
  // the result keeps the column's type and fits the batch's schema.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum large, arrow::compute::Cast(column, twin));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(large, indices));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum back, arrow::compute::Cast(taken, column->type()));
  return back.make_array();
}

// On failure the message shows a lossy rendering of the text, under the caller's code and stream
// prefix.
Status check_text(std::string_view text, const char* what, const IpcReadErrors& errors) {
  if (is_valid_utf8(text)) return Status::ok();
  return make_error(errors.code, std::string(errors.stream_prefix) + what + " is not valid UTF-8: " +
                                     quote_name(utf8_lossy(text)));
}

Status check_metadata_text(const arrow::KeyValueMetadata* metadata, const IpcReadErrors& errors) {
  if (metadata == nullptr) return Status::ok();
  for (int64_t i = 0; i < metadata->size(); ++i) {
    VLM_TRY(check_text(metadata->key(i), "metadata key", errors));
    VLM_TRY(check_text(metadata->value(i), "metadata value", errors));
  }
  return Status::ok();
}

// Declared ahead because field and type checks recurse into each other.
Status check_type_text(const arrow::DataType& type, const IpcReadErrors& errors);

Status check_field_text(const arrow::Field& field, const IpcReadErrors& errors) {
  VLM_TRY(check_text(field.name(), "field name", errors));
  VLM_TRY(check_metadata_text(field.metadata().get(), errors));
  return check_type_text(*field.type(), errors);
}

// Besides child fields (names, metadata, types), the timestamp time zone is the text checked here;
// a dictionary is checked through its value type.
Status check_type_text(const arrow::DataType& type, const IpcReadErrors& errors) {
  if (type.id() == arrow::Type::TIMESTAMP) {
    VLM_TRY(check_text(static_cast<const arrow::TimestampType&>(type).timezone(), "time zone", errors));
  }
  if (type.id() == arrow::Type::DICTIONARY) {
    return check_type_text(*static_cast<const arrow::DictionaryType&>(type).value_type(), errors);
  }
  for (const auto& child : type.fields()) VLM_TRY(check_field_text(*child, errors));
  return Status::ok();
}

}  // namespace

Status initialize_arrow() {
  // A function-local static, so Initialize runs once, on the first call, and every later call sees
  // the same status, including the same failure.
  static const arrow::Status kInitialized = arrow::compute::Initialize();
  if (!kInitialized.ok()) return arrow_failure(code::kArrow, "Arrow compute initialisation failed: ", kInitialized);
  return Status::ok();
}

// The buffer takes the string's bytes, so it lives as long as the buffer does.
std::shared_ptr<arrow::Buffer> take_bytes(std::string&& bytes) { return arrow::Buffer::FromString(std::move(bytes)); }

// Wraps the bytes without owning them: they must outlive the buffer and anything read through it.
std::shared_ptr<arrow::Buffer> borrow_bytes(std::string_view bytes) {
  return std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         static_cast<std::int64_t>(bytes.size()));
}

Result<IpcStreamReader> IpcStreamReader::open(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors) {
  // The buffer is read through a BufferReader; open_with sets the read options.
  return open(std::make_shared<arrow::io::BufferReader>(std::move(bytes)), errors);
}

Result<IpcStreamReader> IpcStreamReader::open(std::shared_ptr<arrow::io::InputStream> input,
                                              const IpcReadErrors& errors) {
  // An empty list of included fields is passed here.
  return open_with(std::move(input), errors, {});
}

Result<IpcStreamReader> IpcStreamReader::open_fields(std::shared_ptr<arrow::Buffer> bytes,
                                                     const std::vector<std::string>& names, const IpcReadErrors& errors) {
  // The schema message alone tells which fields are wanted; the stream is then read anew.
  VLM_ASSIGN(IpcStreamReader probe, open(bytes, errors));
  // Names absent from the schema are skipped and repeats kept once, then indices sorted.
  // first_field_index takes the first field of a name, so a later field with the same name is not
  // included. Example: names b, a, b over fields a, b, c give {0, 1}.
  std::vector<int> included;
  for (const std::string& name : names) {
    const int index = first_field_index(*probe.schema(), name);
    if (index >= 0 && std::find(included.begin(), included.end(), index) == included.end()) included.push_back(index);
  }
  std::sort(included.begin(), included.end());
  // The buffer is shared, so this second reader starts again from the first byte.
  return open_with(std::make_shared<arrow::io::BufferReader>(std::move(bytes)), errors, std::move(included));
}

Result<IpcStreamReader> IpcStreamReader::open_with(std::shared_ptr<arrow::io::InputStream> input,
                                                   const IpcReadErrors& errors, std::vector<int> included_fields) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.included_fields = std::move(included_fields);
  // Message metadata of odd length puts every buffer of the body at an odd address: such
  // buffers are copied to aligned memory rather than read where they lie.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  options.use_threads = false;  // the engine starts no threads
  IpcStreamReader reader;
  reader.errors_ = errors;
  reader.input_ = std::move(input);
  // Open reads the schema message now, so its failures carry the stream prefix; failures in later
  // batches carry the batch prefix.
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(reader.input_, options);
  if (!opened.ok()) return arrow_failure(errors.code, errors.stream_prefix, opened.status());
  reader.reader_ = std::move(*opened);
  reader.schema_ = reader.reader_->schema();
  return reader;
}

Result<BatchPtr> IpcStreamReader::next() {
  BatchPtr batch;
  // At the end of the stream ReadNext succeeds with a null batch, which is passed on as the end
  // marker without validation.
  arrow::Status status = reader_->ReadNext(&batch);
  if (!status.ok()) return arrow_failure(errors_.code, errors_.batch_prefix, status);
  if (batch == nullptr) return batch;
  // Bytes from outside may carry offsets or lengths that point anywhere: check them all
  // before any kernel reads the batch.
  status = validate_batch_fully(*batch);
  if (!status.ok()) return arrow_failure(errors_.code, errors_.batch_prefix, status);
  return batch;
}

namespace {

template <typename Source>
Result<IpcStream> read_all(Source source, const IpcReadErrors& errors) {
  // Reads to the end, summing rows into total_rows; the first failing batch fails the whole read.
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(source), errors));
  IpcStream stream;
  stream.schema = reader.schema();
  for (;;) {
    VLM_ASSIGN(BatchPtr batch, reader.next());
    if (batch == nullptr) break;
    stream.total_rows += static_cast<std::uint64_t>(batch->num_rows());
    stream.batches.push_back(std::move(batch));
  }
  return stream;
}

}  // namespace

Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::Buffer> bytes, const IpcReadErrors& errors) {
  return read_all(std::move(bytes), errors);
}

Result<IpcStream> read_ipc_stream(std::shared_ptr<arrow::io::InputStream> input, const IpcReadErrors& errors) {
  return read_all(std::move(input), errors);
}

Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> bytes,
                                                       const IpcReadErrors& errors) {
  // Only the schema message is read; no batch is read or validated.
  VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open(std::move(bytes), errors));
  return reader.schema();
}

Status check_schema_text(const arrow::Schema& schema, const IpcReadErrors& errors) {
  VLM_TRY(check_metadata_text(schema.metadata().get(), errors));
  for (const auto& field : schema.fields()) VLM_TRY(check_field_text(*field, errors));
  return Status::ok();
}

Status check_declared_nulls(const arrow::RecordBatch& batch, const IpcReadErrors& errors) {
  // Each column starts with no live slots (all reached) and its quoted, lossy name as the root of
  // the path.
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& field = batch.schema()->field(i);
    const arrow::Status status =
        declared_nulls(*batch.column(i), *field, nullptr, quote_name(utf8_lossy(field->name())));
    if (!status.ok()) return arrow_failure(errors.code, errors.batch_prefix, status);
  }
  return Status::ok();
}

Result<BatchPtr> check_outside_batch(BatchPtr batch, const IpcReadErrors& errors) {
  // Order matters: buffers are first aligned (copied when they are not), then offsets, lengths and
  // UTF-8 are validated, and only then does declared_nulls walk the offsets it relies on being
  // checked.
  auto aligned = arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                              arrow::default_memory_pool());
  if (!aligned.ok()) return arrow_failure(errors.code, errors.batch_prefix, aligned.status());
  const arrow::Status status = validate_batch_fully(**aligned);
  if (!status.ok()) return arrow_failure(errors.code, errors.batch_prefix, status);
  VLM_TRY(check_declared_nulls(**aligned, errors));
  return std::move(*aligned);
}

arrow::Status DescriptorOutputStream::Write(const void* data, int64_t nbytes) {
  // The engine's own error is kept so IpcStreamWriter::failure can return it in place of Arrow's
  // IOError; the position advances only after a full write.
  Status written = write_fully(fd_, data, static_cast<std::size_t>(nbytes));
  if (!written.is_ok()) {
    error_ = std::move(written).error();
    return arrow::Status::IOError(error_->message);
  }
  position_ += nbytes;
  return arrow::Status::OK();
}

arrow::Status DescriptorOutputStream::Close() {
  closed_ = true;  // the descriptor belongs to whoever opened it
  return arrow::Status::OK();
}

Result<IpcStreamWriter> IpcStreamWriter::open(const std::shared_ptr<arrow::Schema>& schema,
                                              std::shared_ptr<arrow::io::OutputStream> sink) {
  IpcStreamWriter writer;
  writer.sink_ = std::move(sink);
  auto stream_writer = arrow::ipc::MakeStreamWriter(writer.sink_, schema);
  if (!stream_writer.ok()) return writer.failure("invalid Arrow IPC schema: ", stream_writer.status());
  writer.writer_ = std::move(*stream_writer);
  return writer;
}

VelmoraError IpcStreamWriter::failure(const char* prefix, const arrow::Status& status) const {
  // Only a DescriptorOutputStream sink carries its own error; when it recorded one, that error is
  // returned as it is, otherwise the Arrow status is wrapped under kArrow.
  const auto* descriptor = dynamic_cast<const DescriptorOutputStream*>(sink_.get());
  if (descriptor != nullptr && descriptor->error().has_value()) return *descriptor->error();
  return arrow_failure(code::kArrow, prefix, status);
}

Status IpcStreamWriter::write(const arrow::RecordBatch& batch) {
  const arrow::Status status = writer_->WriteRecordBatch(batch);
  if (!status.ok()) return failure("Arrow IPC write failed: ", status);
  return Status::ok();
}

Status IpcStreamWriter::finish() {
  // Close ends the stream, so finish must come after the last write.
  const arrow::Status status = writer_->Close();
  if (!status.ok()) return failure("Arrow IPC write failed: ", status);
  return Status::ok();
}

Status write_ipc_stream(const std::vector<BatchPtr>& batches, std::shared_ptr<arrow::io::OutputStream> sink) {
  // The schema is taken from the first batch, so an empty list has none to write; every batch is
  // written under that first schema.
  if (batches.empty()) return make_error(code::kArrow, "cannot write an empty Arrow IPC stream");
  VLM_ASSIGN(IpcStreamWriter writer, IpcStreamWriter::open(batches.front()->schema(), std::move(sink)));
  for (const BatchPtr& batch : batches) VLM_TRY(writer.write(*batch));
  return writer.finish();
}

// Rebuilds a nested type with `map` applied to each child field; any other type, dictionaries
// included, comes back unchanged. Fixed-size lists keep their size, maps keep keys_sorted, and
// unions keep their type codes.
std::shared_ptr<arrow::DataType> with_child_fields(const std::shared_ptr<arrow::DataType>& type,
                                                   const FieldMapper& map) {
  using arrow::Type;
  switch (type->id()) {
    case Type::LIST: return arrow::list(map(type->field(0)));
    case Type::LARGE_LIST: return arrow::large_list(map(type->field(0)));
    case Type::LIST_VIEW: return arrow::list_view(map(type->field(0)));
    case Type::LARGE_LIST_VIEW: return arrow::large_list_view(map(type->field(0)));
    case Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(map(type->field(0)), static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case Type::MAP: {
      const auto& map_type = static_cast<const arrow::MapType&>(*type);
      return std::make_shared<arrow::MapType>(map(map_type.key_field()), map(map_type.item_field()),
                                              map_type.keys_sorted());
    }
    case Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& field : type->fields()) fields.push_back(map(field));
      return arrow::struct_(std::move(fields));
    }
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION: {
      const auto& union_type = static_cast<const arrow::UnionType&>(*type);
      arrow::FieldVector fields;
      for (const auto& field : type->fields()) fields.push_back(map(field));
      return type->id() == Type::SPARSE_UNION ? arrow::sparse_union(std::move(fields), union_type.type_codes())
                                              : arrow::dense_union(std::move(fields), union_type.type_codes());
    }
    case Type::RUN_END_ENCODED: {
      const auto& encoded = static_cast<const arrow::RunEndEncodedType&>(*type);
      // Only the mapped values field's type is kept; the run-end type is carried over.
      return arrow::run_end_encoded(encoded.run_end_type(), map(type->field(1))->type());
    }
    default:
      return type;
  }
}

// Exact byte comparison; the first match wins and -1 means none.
int first_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

// When no column needs special handling the filter kernel runs on the whole batch; otherwise the
// mask becomes indices for take_rows. Example: a mask of 1, 0, 1, 1 gives indices 0, 2, 3.
arrow::Result<BatchPtr> filter_rows(const BatchPtr& batch, const std::shared_ptr<arrow::BooleanArray>& mask) {
  if (!needs_column_take(*batch->schema())) {
    ARROW_ASSIGN_OR_RAISE(arrow::Datum filtered, arrow::compute::Filter(batch, mask));
    return filtered.record_batch();
  }
  // The mask has no nulls: its set bits are the rows kept, in order.
  const int64_t rows = mask->length();
  // One 8-byte index per set bit of the mask, filled in rising order.
  ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateBuffer(mask->true_count() * int64_t{8}));
  auto* kept = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  for (int64_t row = 0; row < rows; ++row) {
    if (mask->Value(row)) *kept++ = static_cast<std::uint64_t>(row);
  }
  auto indices = std::make_shared<arrow::UInt64Array>(mask->true_count(), std::shared_ptr<arrow::Buffer>(std::move(buffer)));
  return take_rows(batch, indices);
}

arrow::Result<BatchPtr> take_rows(const BatchPtr& batch, const std::shared_ptr<arrow::UInt64Array>& indices) {
  // The take kernel runs on the whole batch unless some column needs take_column; then each column
  // is taken on its own and the row count is the index count.
  if (!needs_column_take(*batch->schema())) {
    ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(batch, indices));
    return taken.record_batch();
  }
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (const auto& column : batch->columns()) {
    ARROW_ASSIGN_OR_RAISE(auto taken, take_column(column, indices));
    columns.push_back(std::move(taken));
  }
  return arrow::RecordBatch::Make(batch->schema(), indices->length(), std::move(columns));
}

// Names types as the engine's messages show them. Example: a decimal of precision 10 and scale 2
// in 128 bits gives "Decimal128(10, 2)", and a millisecond timestamp with no zone gives
// "Timestamp(Millisecond, None)". Types not listed here fall back to Arrow's ToString.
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

// The fields in brackets, separated by commas, then " metadata " and the schema's metadata in
// braces.
std::string schema_display(const arrow::Schema& schema) {
  std::string text = "[";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) text += ", ";
    text += field_display(*schema.field(i));
  }
  return text + "] metadata " + metadata_display(schema.metadata().get());
}

}  // namespace velmora
