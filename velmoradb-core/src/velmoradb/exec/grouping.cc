/*
 * Assigns dense uint32 group ids to the rows of key columns across batches, with Arrow's Grouper
 * doing the hashing. make() decides per key whether to group by the value itself or by a byte
 * encoding, which is used for lists of strings or of non-bool fixed-width values. consume()
 * canonicalises float keys and encodes list keys before each Consume. For encoded keys it also
 * takes the original list at each new group's first row, because the Grouper holds only the bytes.
 * uniques() joins the Grouper's plain uniques with those saved lists, all in group id order.
 * Without key columns there is no Grouper, and every row is group 0.
 */
#include "velmoradb/exec/grouping.h"

#include <arrow/array/concatenate.h>
#include <arrow/compute/exec.h>
#include <arrow/util/bitmap_ops.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace velmora::exec {
namespace {

// The value floating keys are grouped by: -0.0 as 0.0 (they are equal) and every NaN as one NaN
// (grouping and DISTINCT take NaNs as one value), so that equal keys hash alike.
template <typename T>
T grouping_value(T value) {
  // -0.0 == 0 is true, so this also drops the sign of negative zero.
  if (value == T(0)) return T(0);
  // NaN never equals itself, so it needs isnan; every NaN payload becomes the same quiet NaN, so
  // all NaNs hash alike.
  if (std::isnan(value)) return std::numeric_limits<T>::quiet_NaN();
  return value;
}

template <typename T>
bool has_uncanonical(const T* values, std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) {
    const T value = values[i];
    // Any NaN counts, even one already canonical, so this only decides whether a rewrite may be
    // needed.
    if ((value == T(0) && std::signbit(value)) || std::isnan(value)) return true;
  }
  return false;
}

// `keys` with its floating values as grouping_value() gives them; the array itself when none
// changes.
template <typename ArrowType>
Result<std::shared_ptr<arrow::Array>> canonical_floats(const char* operator_name,
                                                       const std::shared_ptr<arrow::Array>& keys,
                                                       arrow::MemoryPool* pool) {
  using T = typename ArrowType::c_type;
  const auto& typed = static_cast<const arrow::NumericArray<ArrowType>&>(*keys);
  // Returns the same array with no allocation when nothing would change.
  if (!has_uncanonical(typed.raw_values(), typed.length())) return keys;
  auto buffer = arrow::AllocateBuffer(typed.length() * static_cast<std::int64_t>(sizeof(T)), pool);
  if (!buffer.ok()) return arrow_failure(operator_name, buffer.status());
  T* out = reinterpret_cast<T*>((*buffer)->mutable_data());
  // raw_values() already points at the slice's first element, so out[0] is row 0.
  for (std::int64_t i = 0; i < typed.length(); ++i) out[i] = grouping_value(typed.raw_values()[i]);
  // The copied ArrayData keeps the validity buffer and null count; only the values buffer is
  // replaced.
  auto data = typed.data()->Copy();
  data->buffers[1] = std::shared_ptr<arrow::Buffer>(std::move(*buffer));
  // The new values start at row 0, so the offset is cleared and the validity bitmap must then line
  // up with it.
  data->offset = 0;
  // For a slice at offset 3 with length 5, bits 3..7 of the old bitmap are copied to bits 0..4;
  // with no offset the old bitmap already lines up.
  if (data->buffers[0] != nullptr && typed.offset() != 0) {
    auto validity = arrow::internal::CopyBitmap(pool, typed.null_bitmap_data(), typed.offset(), typed.length());
    if (!validity.ok()) return arrow_failure(operator_name, validity.status());
    data->buffers[0] = std::move(*validity);
  }
  return arrow::MakeArray(data);
}

// Lists Arrow cannot group are grouped by an encoding of each value as bytes: the element count,
// then per element a validity byte and the element (its bytes, or a length and the bytes of a
// string). Equal lists, and only those, encode equally.
bool encodable_list(const arrow::DataType& type) {
  // Only LIST qualifies; bit-packed booleans and types without a whole byte width are excluded,
  // and any other list goes to the Grouper unchanged.
  if (type.id() != arrow::Type::LIST) return false;
  const arrow::DataType& element = *static_cast<const arrow::ListType&>(type).value_type();
  return element.id() == arrow::Type::STRING ||
         (arrow::is_fixed_width(element.id()) && element.id() != arrow::Type::BOOL && element.byte_width() > 0);
}

template <typename T>
void append_bytes(std::string& out, T value) {
  char bytes[sizeof(T)];
  // memcpy writes host byte order, which is consistent because encodings are only compared to each
  // other in one process.
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

Result<std::shared_ptr<arrow::Array>> encode_lists(const char* operator_name, const arrow::ListArray& lists,
                                                   arrow::MemoryPool* pool) {
  const arrow::Array& elements = *lists.values();
  const bool strings = elements.type_id() == arrow::Type::STRING;
  const int width = strings ? 0 : elements.type()->byte_width();
  // GetValues with offset 0 gives the buffer start, so the element offset is added by hand below.
  const std::uint8_t* fixed = strings ? nullptr : elements.data()->GetValues<std::uint8_t>(1, 0);
  arrow::BinaryBuilder builder(pool);
  std::string row_bytes;
  for (std::int64_t row = 0; row < lists.length(); ++row) {
    arrow::Status status;
    // A null list stays null, so the Grouper puts null lists together, apart from an empty list,
    // which encodes as a zero count.
    if (lists.IsNull(row)) {
      status = builder.AppendNull();
    } else {
      row_bytes.clear();
      const std::int32_t begin = lists.value_offset(row);
      const std::int32_t end = lists.value_offset(row + 1);
      // An int32 list [1, 2] encodes as a 4-byte count of 2, then byte 1 and the 4 bytes of 1,
      // then byte 1 and the 4 bytes of 2, for 14 bytes in all.
      append_bytes(row_bytes, end - begin);
      for (std::int32_t i = begin; i < end; ++i) {
        const bool valid = elements.IsValid(i);
        row_bytes.push_back(valid ? 1 : 0);
        if (!valid) continue;
        if (strings) {
          const std::string_view text = static_cast<const arrow::StringArray&>(elements).GetView(i);
          // The length prefix keeps ["ab", "c"] apart from ["a", "bc"].
          append_bytes(row_bytes, static_cast<std::uint32_t>(text.size()));
          row_bytes.append(text);
        } else if (elements.type_id() == arrow::Type::DOUBLE) {
          // Canonicalising here makes [-0.0] and [0.0] encode alike.
          append_bytes(row_bytes, grouping_value(static_cast<const arrow::DoubleArray&>(elements).Value(i)));
        } else if (elements.type_id() == arrow::Type::FLOAT) {
          append_bytes(row_bytes, grouping_value(static_cast<const arrow::FloatArray&>(elements).Value(i)));
        } else {
          row_bytes.append(reinterpret_cast<const char*>(fixed + (elements.offset() + i) * width),
                           static_cast<std::size_t>(width));
        }
      }
      status = builder.Append(row_bytes);
    }
    if (!status.ok()) return arrow_failure(operator_name, status);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure(operator_name, status);
  return out;
}

}  // namespace

// With known 2, count 2 and ids [3, 0, 2, 3, 2], the result is [2, 0]. Id 0 is an old group and is
// skipped; only the first row of each new id is kept, and a slot stays -1 if its id never occurs.
std::vector<std::int64_t> RowGrouping::first_rows(const std::uint32_t* ids, std::int64_t rows, std::uint32_t known,
                                                  std::uint32_t count) {
  std::vector<std::int64_t> first(count, -1);
  for (std::int64_t row = 0; row < rows; ++row) {
    const std::uint32_t id = ids[row];
    if (id < known) continue;
    std::int64_t& slot = first[id - known];
    if (slot < 0) slot = row;
  }
  return first;
}

RowGrouping::RowGrouping(const char* operator_name, arrow::MemoryPool* pool)
    : operator_name_(operator_name), arrow_ctx_(std::make_unique<arrow::compute::ExecContext>(pool)) {}

Result<std::unique_ptr<RowGrouping>> RowGrouping::make(const char* operator_name,
                                                       const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
                                                       arrow::MemoryPool* pool) {
  std::unique_ptr<RowGrouping> grouping(new RowGrouping(operator_name, pool));
  // grouper_ stays null, and consume() then answers with zeros.
  if (key_types.empty()) return grouping;
  std::vector<arrow::TypeHolder> holders;
  for (const auto& type : key_types) {
    const bool encoded = encodable_list(*type);
    grouping->encoded_.push_back(encoded);
    grouping->any_encoded_ = grouping->any_encoded_ || encoded;
    // The Grouper sees encoded keys as binary.
    holders.emplace_back(encoded ? arrow::binary() : type);
    // One entry per key, filled only for encoded ones, so index k matches the key's position.
    grouping->first_values_.emplace_back();
    grouping->key_types_.push_back(type);
  }
  auto grouper = arrow::compute::Grouper::Make(holders, grouping->arrow_ctx_.get());
  // Types the Grouper refuses, such as lists that are not encodable, become a type error naming
  // the operator.
  if (!grouper.ok()) {
    return make_error(code::kQueryType, std::string(operator_name) + ": cannot group values of these types: " +
                                            grouper.status().message());
  }
  grouping->grouper_ = std::move(*grouper);
  return grouping;
}

Result<const std::uint32_t*> RowGrouping::consume(const arrow::ArrayVector& keys, std::int64_t rows) {
  if (grouper_ == nullptr) {
    zeros_.assign(static_cast<std::size_t>(rows), 0);
    // The count becomes 1 once any row arrives and stays 1; zeros_ is reused, which is why the
    // pointer is valid only until the next call.
    if (rows > 0) single_group_ = 1;
    return zeros_.data();
  }
  std::vector<arrow::Datum> values;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!encoded_[k]) {
      switch (keys[k]->type_id()) {
        case arrow::Type::DOUBLE: {
          VLM_ASSIGN(auto canonical, canonical_floats<arrow::DoubleType>(operator_name_, keys[k], arrow_ctx_->memory_pool()));
          values.emplace_back(std::move(canonical));
          break;
        }
        case arrow::Type::FLOAT: {
          VLM_ASSIGN(auto canonical, canonical_floats<arrow::FloatType>(operator_name_, keys[k], arrow_ctx_->memory_pool()));
          values.emplace_back(std::move(canonical));
          break;
        }
        default:
          values.emplace_back(keys[k]);
      }
      continue;
    }
    VLM_ASSIGN(auto encoded,
               encode_lists(operator_name_, static_cast<const arrow::ListArray&>(*keys[k]), arrow_ctx_->memory_pool()));
    values.emplace_back(std::move(encoded));
  }
  // Taken before Consume, so this batch's new groups are exactly the ids from known upward.
  const std::uint32_t known = grouper_->num_groups();
  arrow::compute::ExecBatch batch(std::move(values), rows);
  auto ids = grouper_->Consume(arrow::compute::ExecSpan(batch));
  if (!ids.ok()) return arrow_failure(operator_name_, ids.status());
  // Held in a member so the returned raw pointer outlives this call.
  ids_ = ids->make_array();
  const std::uint32_t* group_ids = static_cast<const arrow::UInt32Array&>(*ids_).raw_values();
  if (any_encoded_ && grouper_->num_groups() > known) {
    // The grouper knows encoded lists only as bytes: keep each new group's list as it came.
    arrow::Int64Builder first_rows(arrow_ctx_->memory_pool());
    for (const std::int64_t row : RowGrouping::first_rows(group_ids, rows, known, grouper_->num_groups() - known)) {
      if (auto status = first_rows.Append(row); !status.ok()) return arrow_failure(operator_name_, status);
    }
    std::shared_ptr<arrow::Array> indices;
    if (auto status = first_rows.Finish(&indices); !status.ok()) return arrow_failure(operator_name_, status);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!encoded_[k]) continue;
      // No bounds check is needed because each new group id occurred in this batch, so every index
      // is a real row.
      auto taken = arrow::compute::Take(keys[k], indices, arrow::compute::TakeOptions::NoBoundsCheck(), arrow_ctx_.get());
      if (!taken.ok()) return arrow_failure(operator_name_, taken.status());
      // Batches add groups in id order, so concatenating these arrays in batch order keeps group
      // id order.
      first_values_[k].push_back(taken->make_array());
    }
  }
  return group_ids;
}

Result<arrow::ArrayVector> RowGrouping::uniques() {
  // Without keys there are no key columns to return, even when group 0 exists.
  if (grouper_ == nullptr) return arrow::ArrayVector{};
  auto uniques = grouper_->GetUniques();
  if (!uniques.ok()) return arrow_failure(operator_name_, uniques.status());
  arrow::ArrayVector out;
  for (std::size_t k = 0; k < uniques->values.size(); ++k) {
    if (!encoded_[k]) {
      out.push_back(uniques->values[k].make_array());
      continue;
    }
    // With no group yet, an empty array of the key's own list type is returned.
    auto values = first_values_[k].empty() ? arrow::MakeEmptyArray(key_types_[k], arrow_ctx_->memory_pool())
                                           : arrow::Concatenate(first_values_[k], arrow_ctx_->memory_pool());
    if (!values.ok()) return arrow_failure(operator_name_, values.status());
    out.push_back(*values);
  }
  return out;
}

}  // namespace velmora::exec
