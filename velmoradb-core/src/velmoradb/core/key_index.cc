/*
 * Builds, stores and searches a per-store row index. For every stored row version it keeps the
 * identifier, the creation and deletion versions, the chunk number, the row within the chunk and,
 * when the store has a key column, that row's key. load_row_index serves it from a process-wide
 * cache. Otherwise load_uncached reuses the index file for the chunk prefix it still matches,
 * reads the remaining chunks with read_rows, rewrites the file and builds two linear-probing
 * tables, over identifiers and over non-null keys. find_ids and find_keys probe them for the first
 * visible match, and check_new_keys relies on find_keys.
 */
#include "velmoradb/core/key_index.h"

#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "velmoradb/core/arrow_ipc.h"
#include "velmoradb/core/header.h"
#include "velmoradb/core/index_cache.h"
#include "velmoradb/core/io.h"
#include "velmoradb/core/json.h"

namespace velmora {

// The arrays are copied to and from the file byte for byte, so the file's byte order is the
// machine's.
static_assert(std::endian::native == std::endian::little, "row index files are little-endian");

namespace {

constexpr std::uint32_t kRowIndexFormat = 1;
constexpr std::size_t kFixedOffset = kHeaderSize;
// The fixed part holds the format, the key kind, the three coverage fields, the row count and the
// text length, eight bytes each from offset 8; its last eight bytes must be zero.
constexpr std::size_t kFixedLength = 56;
constexpr std::size_t kArraysOffset = kFixedOffset + kFixedLength;
constexpr std::size_t kChecksumSize = kSealChecksumSize;
// Slots are 32-bit row positions + 1.
constexpr std::uint64_t kMaxRows = std::numeric_limits<std::uint32_t>::max() - 1;

VelmoraError unreadable(std::string message) {
  return make_error(code::kCsrRead, "row index unreadable: " + std::move(message));
}

// Spreads every input bit across the word, because the tables index by the low bits alone (hash &
// mask); consecutive identifiers would otherwise land in neighbouring slots.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_text(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::size_t i = 0;
  // Eight bytes at a time, then the rest one by one: keys are short, and this is stable across
  // builds (the tables are rebuilt at every load, but tests compare runs).
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads an unaligned word; on the little-endian machines asserted above, the first byte
    // of the text is the low byte of the word.
    std::memcpy(&word, text.data() + i, 8);
    hash = mix(hash ^ word);
  }
  for (; i < text.size(); ++i) hash = (hash ^ static_cast<std::uint8_t>(text[i])) * 0x100000001b3ULL;
  return mix(hash ^ text.size());
}

// A key array read one value at a time, whatever its integer or string type.
class KeyValues {
 public:
  // Only the type is checked. An NA array, which is all null, gets kind none, and any type other
  // than an integer or a string fails.
  static Result<KeyValues> of(const arrow::Array& array) {
    KeyValues values(array);
    switch (array.type_id()) {
      case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
      case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
        values.kind_ = KeyKind::kInteger;
        break;
      case arrow::Type::STRING: case arrow::Type::LARGE_STRING:
        values.kind_ = KeyKind::kText;
        break;
      case arrow::Type::NA:
        values.kind_ = KeyKind::kNone;
        break;
      default:
        return make_error(code::kArrow, "key values must be integers or text, not " + array.type()->ToString());
    }
    return values;
  }
  KeyKind kind() const { return kind_; }
  // Every value of an NA array counts as null, so the integer and text accessors are never reached
  // for it.
  bool is_null(std::int64_t i) const { return kind_ == KeyKind::kNone || array_.IsNull(i); }
  // The integer at `i`; nullopt for a UInt64 beyond Int64, which no stored key can equal.
  std::optional<std::int64_t> integer(std::int64_t i) const {
    switch (array_.type_id()) {
      case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(array_).Value(i);
      case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(array_).Value(i);
      case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(array_).Value(i);
      case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(array_).Value(i);
      case arrow::Type::UINT8: return static_cast<const arrow::UInt8Array&>(array_).Value(i);
      case arrow::Type::UINT16: return static_cast<const arrow::UInt16Array&>(array_).Value(i);
      case arrow::Type::UINT32: return static_cast<const arrow::UInt32Array&>(array_).Value(i);
      // Only UINT64 reaches the default branch, since of admits no other integer type; values
      // above 9223372036854775807 give nullopt.
      default: {
        const std::uint64_t value = static_cast<const arrow::UInt64Array&>(array_).Value(i);
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
      }
    }
  }
  std::string_view text(std::int64_t i) const {
    if (array_.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(array_).GetView(i);
    return static_cast<const arrow::LargeStringArray&>(array_).GetView(i);
  }

 private:
  explicit KeyValues(const arrow::Array& array) : array_(array) {}
  // A reference, so a KeyValues must not outlive the array it was made from.
  const arrow::Array& array_;
  KeyKind kind_ = KeyKind::kNone;
};

// text_offsets holds size() + 1 entries, so row i's key is the bytes from offset i up to offset i
// + 1; a null key spans zero bytes.
std::string_view row_text(const RowIndex& index, std::size_t i) {
  return std::string_view(index.text).substr(index.text_offsets[i], index.text_offsets[i + 1] - index.text_offsets[i]);
}

// Must hash exactly as find_keys hashes its probe values, or stored keys would never be found.
std::uint64_t row_key_hash(const RowIndex& index, std::size_t i) {
  if (index.key_kind == KeyKind::kInteger) return mix(static_cast<std::uint64_t>(index.int_keys[i]));
  return hash_text(row_text(index, i));
}

// The size is a power of two so that & mask can replace modulo. It is at least 16 and at least
// twice the rows, so at most half the slots fill and every probe reaches an empty slot. 20 rows
// give 64 slots, because 32 is below 40.
std::vector<std::uint32_t> empty_slots(std::size_t rows) {
  std::size_t size = 16;
  while (size < 2 * rows) size *= 2;
  return std::vector<std::uint32_t>(size, 0);
}

// Linear probing: on a collision it steps to the next slot, wrapping at the end. Slots hold row +
// 1, so 0 means empty, and the table must have a free slot.
void insert_slot(std::vector<std::uint32_t>& slots, std::uint64_t hash, std::size_t row) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = hash & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = static_cast<std::uint32_t>(row + 1);
}

// Every row version goes in, deleted ones too, so equal identifiers or keys share a probe chain
// and lookups choose among them by visibility. Null keys stay out of the key table, and an index
// without a key keeps that table empty.
void build_tables(RowIndex& index) {
  index.id_slots = empty_slots(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) insert_slot(index.id_slots, mix(index.ids[i]), i);
  index.key_slots.clear();
  if (index.key_kind == KeyKind::kNone) return;
  index.key_slots = empty_slots(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (!index.key_null[i]) insert_slot(index.key_slots, row_key_hash(index, i), i);
  }
}

// The kind of the key column's values, from the store's first chunk; none before it has one.
Result<KeyKind> store_key_kind(const Store& store, const std::string& key) {
  const StoreTraits& traits = *store.traits;
  VLM_ASSIGN(std::shared_ptr<arrow::Schema> schema, first_chunk_schema(store));
  if (schema == nullptr) return KeyKind::kNone;
  const int at = first_field_index(*schema, key);
  if (at < 0) return make_error(traits.append_code, "key column " + quote_name(key) + " is not a column of the store");
  const arrow::Type::type type = schema->field(at)->type()->id();
  if (arrow::is_integer(type)) return KeyKind::kInteger;
  if (type == arrow::Type::STRING || type == arrow::Type::LARGE_STRING) return KeyKind::kText;
  return make_error(traits.append_code, "key column " + quote_name(key) + " must hold integers or text, not " +
                                            schema->field(at)->type()->ToString());
}

// Reads the rows of chunks [first, manifest end) into `index`.
Status read_rows(const Store& store, const std::optional<std::string>& key, std::size_t first, RowIndex& index) {
  const StoreTraits& traits = *store.traits;
  const StoreManifest& manifest = store.manifest;
  // Only these columns are decoded from each chunk; the key column is added when the store has
  // one.
  std::vector<std::string> names = {traits.id_column, std::string(kCreatedLsnColumn), std::string(kDeletedLsnColumn)};
  if (key.has_value()) {
    names.push_back(*key);
    VLM_ASSIGN(const KeyKind kind, store_key_kind(store, *key));
    // An index resumed from the file already has a kind. If it differs from the kind of the
    // store's first chunk, the read fails rather than mixing keys.
    if (index.key_kind != KeyKind::kNone && index.key_kind != kind) {
      return make_error(traits.append_code, "key column " + quote_name(*key) + " changed type");
    }
    index.key_kind = kind;
    // The leading 0 offset is added once; a resumed text index already carries its offsets, ending
    // at its text length.
    if (kind == KeyKind::kText && index.text_offsets.empty()) index.text_offsets.push_back(0);
  }
  for (std::size_t c = first; c < manifest.chunks.size(); ++c) {
    const ChunkRef& chunk = manifest.chunks[c];
    VLM_ASSIGN(std::shared_ptr<arrow::Buffer> stream, read_chunk_ipc_stream(store, chunk, ChunkUse::kDecodedByCaller));
    VLM_ASSIGN(IpcStreamReader reader, IpcStreamReader::open_fields(std::move(stream), names));
    const arrow::Schema& schema = *reader.schema();
    const int id_index = first_field_index(schema, traits.id_column);
    const int created_index = first_field_index(schema, kCreatedLsnColumn);
    const int deleted_index = first_field_index(schema, kDeletedLsnColumn);
    // The identifier and both version columns must be present as UInt64 before the unchecked casts
    // below.
    for (const int at : {id_index, created_index, deleted_index}) {
      if (at < 0 || schema.field(at)->type()->id() != arrow::Type::UINT64) {
        return make_error(code::kArrow, std::string(traits.store_word) + " store chunk lacks UInt64 '" +
                                            traits.id_column + "' and version columns: " + quote_name(chunk.path));
      }
    }
    int key_index = -1;
    if (key.has_value()) {
      key_index = first_field_index(schema, *key);
      if (key_index < 0) {
        return make_error(traits.append_code, "key column " + quote_name(*key) + " is missing from chunk " +
                                                  quote_name(chunk.path));
      }
    }
    // row counts through all batches of the chunk, giving each row its place within the chunk, and
    // is compared with the manifest's count at the end.
    std::uint64_t row = 0;
    for (;;) {
      VLM_ASSIGN(BatchPtr batch, reader.next());
      if (batch == nullptr) break;
      const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(id_index));
      const auto& created = static_cast<const arrow::UInt64Array&>(*batch->column(created_index));
      const auto& deleted = static_cast<const arrow::UInt64Array&>(*batch->column(deleted_index));
      std::optional<KeyValues> keys;
      if (key_index >= 0) {
        VLM_ASSIGN(KeyValues values, KeyValues::of(*batch->column(key_index)));
        // Each batch is classified again. An all-null NA batch has kind none, so it fails here
        // like any other change of type.
        if (values.kind() != index.key_kind) {
          return make_error(traits.append_code, "key column " + quote_name(*key) + " changes type in chunk " +
                                                    quote_name(chunk.path));
        }
        keys.emplace(values);
      }
      for (std::int64_t i = 0; i < batch->num_rows(); ++i, ++row) {
        if (ids.IsNull(i) || created.IsNull(i)) {
          return make_error(code::kArrow, "null identifier or version in chunk " + quote_name(chunk.path));
        }
        // The limit is checked before each push, so no row number exceeds kMaxRows - 1, and row +
        // 1 fits a table slot.
        if (index.size() >= kMaxRows) return make_error(code::kQueryLimit, "row index: too many rows");
        index.ids.push_back(ids.Value(i));
        index.created.push_back(created.Value(i));
        // A null deletion version is stored as kNotDeleted.
        index.deleted.push_back(deleted.IsNull(i) ? RowIndex::kNotDeleted : deleted.Value(i));
        index.chunk.push_back(static_cast<std::uint32_t>(c));
        index.row.push_back(static_cast<std::uint32_t>(row));
        if (!keys.has_value()) continue;
        const bool null = keys->is_null(i);
        // When the store has a key, every row gets a null flag and a key entry, which keeps all
        // arrays the same length. A null text key adds an empty span, and a null integer key adds
        // a 0 that its flag marks as unused.
        index.key_null.push_back(null ? 1 : 0);
        if (index.key_kind == KeyKind::kText) {
          if (!null) index.text.append(keys->text(i));
          index.text_offsets.push_back(index.text.size());
        } else {
          std::optional<std::int64_t> value = null ? std::optional<std::int64_t>(0) : keys->integer(i);
          if (!value.has_value()) {
            return make_error(traits.append_code, "key " + key_text(*batch->column(key_index), i) +
                                                      " is beyond the 64-bit signed range");
          }
          index.int_keys.push_back(*value);
        }
      }
    }
    // A chunk whose decoded rows differ in number from the manifest fails the whole read, since
    // the chunk and row places would then disagree with the manifest.
    if (row != chunk.row_count) {
      return make_error(code::kArrow, "store chunk holds another row count than its manifest lists: " +
                                          quote_name(chunk.path));
    }
  }
  return Status::ok();
}

// Empty vectors append nothing.
void put_bytes(std::string& out, const void* data, std::size_t size) {
  if (size != 0) out.append(static_cast<const char*>(data), size);
}

template <typename T>
void put_vector(std::string& out, const std::vector<T>& values) {
  put_bytes(out, values.data(), values.size() * sizeof(T));
}

// Copies count values from *cursor without any bounds check; decode_row_index_file has already
// matched every count against the file length before calling it.
template <typename T>
std::vector<T> take_vector(std::span<const std::uint8_t> bytes, std::size_t* cursor, std::uint64_t count) {
  std::vector<T> values(count);
  if (count == 0) return values;
  std::memcpy(values.data(), bytes.data() + *cursor, count * sizeof(T));
  *cursor += count * sizeof(T);
  return values;
}

// Any failure to create, write or commit is dropped silently, and the caller still uses the index
// it built.
void store_row_index(const Store& store, const RowIndex& index) {
  const std::string bytes = encode_row_index_file(index);
  Result<AtomicFile> file = AtomicFile::create(store.dir / std::string(kRowIndexFileName), kRowIndexFileName);
  if (!file.is_ok()) return;
  if (!file.value().write(bytes).is_ok()) return;
  (void)file.value().commit();
}

// The chunk places of a decoded index inside the manifest it covers: rows fill each chunk in
// order, exactly.
Status check_places(const RowIndex& index, const StoreManifest& manifest) {
  // Expects chunk_count no greater than the manifest's chunk count, which load_uncached tests
  // first. For chunks of 2 rows and 1 row, the places must read (0,0), (0,1), (1,0) and then end.
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < index.coverage.chunk_count; ++c) {
    for (std::uint64_t r = 0; r < manifest.chunks[c].row_count; ++r, ++i) {
      if (i >= index.size() || index.chunk[i] != c || index.row[i] != r) return unreadable("rows do not fill the chunks");
    }
  }
  if (i != index.size()) return unreadable("rows do not fill the chunks");
  return Status::ok();
}

Result<std::shared_ptr<const RowIndex>> load_uncached(const Store& store, const std::optional<std::string>& key) {
  const StoreManifest& manifest = store.manifest;
  KeyKind wanted = KeyKind::kNone;
  if (key.has_value()) {
    // The kind the key column has now; a stored index with another kind is not reused.
    VLM_ASSIGN(wanted, store_key_kind(store, *key));
  }
  const fs::path path = store.dir / std::string(kRowIndexFileName);
  bool newer_on_disk = false;
  RowIndex index;
  std::size_t first = 0;
  if (is_file(path)) {
    Result<std::string> bytes = read_whole_file(path);
    Result<RowIndex> stored = bytes.is_ok() ? decode_row_index_file(std::span<const std::uint8_t>(
                                                  reinterpret_cast<const std::uint8_t*>(bytes.value().data()),
                                                  bytes.value().size()))
                                            : Result<RowIndex>(bytes.error());
    const std::uint64_t covered = stored.is_ok() ? stored.value().coverage.chunk_count : 0;
    // A file covering more chunks than this manifest was written for a later state of the store,
    // so it is neither reused nor overwritten.
    newer_on_disk = stored.is_ok() && covered > manifest.chunks.size();
    // The stored index is reused only for a prefix of the manifest. Its coverage must equal that
    // of the first covered chunks, its key kind must match and its rows must fill those chunks
    // exactly. Otherwise every chunk is read again.
    if (stored.is_ok() && covered <= manifest.chunks.size() &&
        stored.value().coverage == adjacency_coverage(manifest, covered) &&
        stored.value().key_kind == wanted && check_places(stored.value(), manifest).is_ok()) {
      index = std::move(stored).value();
      first = covered;
    }
  }
  // The file covers every chunk, so only the hash tables, which are never stored, need building.
  if (first == manifest.chunks.size() && first != 0) {
    build_tables(index);
    return std::make_shared<const RowIndex>(std::move(index));
  }
  // An accepted file covering no chunks is dropped too, so reading starts from an empty index.
  if (first == 0) index = RowIndex{};
  VLM_TRY(read_rows(store, key, first, index));
  index.coverage = adjacency_coverage(manifest, manifest.chunks.size());
  // Written after reading so that the next load can resume from this coverage.
  if (!newer_on_disk) store_row_index(store, index);
  build_tables(index);
  return std::make_shared<const RowIndex>(std::move(index));
}

IndexFileCache<RowIndex>& row_index_cache() {
  // Never destroyed: a thread still in an engine call while the process exits may use it after
  // the static destructors have run.
  static auto* const cache = new IndexFileCache<RowIndex>();
  return *cache;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// No key file means the store has no key. The file must parse, nested at most 4 deep, as an object
// whose last key member is a nonempty string; other members are ignored.
Result<std::optional<std::string>> load_store_key(const Store& store) {
  const fs::path path = store.dir / std::string(kKeyFileName);
  if (!is_file(path)) return std::optional<std::string>();
  VLM_ASSIGN(std::string text, read_whole_file(path));
  VLM_ASSIGN(JsonValue value, parse_json(text, 4));
  const JsonValue* key = value.kind == JsonValue::Kind::kObject ? value.find_last("key") : nullptr;
  if (key == nullptr || key->kind != JsonValue::Kind::kString || key->text.empty()) {
    return make_error(code::kArrow, "key file of store " + quote_name(store.manifest.local_name) +
                                        " does not name a column: " + display(path));
  }
  return std::optional<std::string>(key->text);
}

Status set_store_key(const Store& store, const std::string& column) {
  const StoreTraits& traits = *store.traits;
  // The identifier and the two version columns cannot serve as the key.
  if (column.empty() || column == traits.id_column || column == kCreatedLsnColumn || column == kDeletedLsnColumn) {
    return make_error(traits.mismatch_code, "a key column must be a stored column of the rows: " + quote_name(column));
  }
  // The lock is held until return, across the checks and the write of the key file.
  VLM_ASSIGN(DirectoryLock lock, DirectoryLock::acquire(store.dir));
  VLM_ASSIGN(std::optional<std::string> existing, load_store_key(store));
  if (existing.has_value()) {
    // Setting the same key again succeeds without writing anything.
    if (*existing == column) return Status::ok();
    return make_error(traits.mismatch_code, std::string(traits.store_word) + " store " +
                                                quote_name(store.manifest.local_name) + " has key " +
                                                quote_name(*existing) + ", not " + quote_name(column));
  }
  // A key is accepted only while the manifest lists no chunks.
  if (!store.manifest.chunks.empty()) {
    // Existing rows might already repeat the values; a key is chosen with the store.
    return make_error(traits.mismatch_code, std::string(traits.store_word) + " store " +
                                                quote_name(store.manifest.local_name) +
                                                " already holds rows without a key; a key is given at creation");
  }
  // A one-member object naming the column, followed by a newline, in the form load_store_key
  // reads.
  const std::string text = "{\"key\":" + json_string(column) + "}\n";
  return write_file_atomic(store.dir / std::string(kKeyFileName), kKeyFileName, {text});
}

Result<std::shared_ptr<const RowIndex>> load_row_index(const Store& store) {
  // The key is read from disk at each call, and it is part of the cache lookup together with the
  // directory, the coverage of the whole manifest and the file path.
  VLM_ASSIGN(std::optional<std::string> key, load_store_key(store));
  const fs::path path = store.dir / std::string(kRowIndexFileName);
  const AdjacencyCoverage coverage = adjacency_coverage(store.manifest, store.manifest.chunks.size());
  if (auto cached = row_index_cache().find(store.dir, key, coverage, path)) return cached;
  VLM_ASSIGN(std::shared_ptr<const RowIndex> index, load_uncached(store, key));
  // Cached only when the result covers exactly this manifest.
  if (index->coverage == coverage) row_index_cache().keep(store.dir, key, coverage, path, index);
  return index;
}

// Renders one key for messages: null, a quoted text, an integer through Arrow's scalar formatting,
// or ? when the type or the scalar cannot be had.
std::string key_text(const arrow::Array& keys, std::int64_t i) {
  if (keys.IsNull(i)) return "null";
  Result<KeyValues> values = KeyValues::of(keys);
  if (!values.is_ok()) return "?";
  if (values.value().kind() == KeyKind::kText) return quote_name(values.value().text(i));
  auto scalar = keys.GetScalar(i);
  return scalar.ok() ? (*scalar)->ToString() : "?";
}

// Returns, for each probe value, the index row of its first visible match in probe order, or -1.
// Nulls and unsigned values beyond the signed 64-bit range stay -1. A store without a key, or an
// empty key table, gives all -1 before the probe type is checked.
Result<std::vector<std::int64_t>> find_keys(const RowIndex& index, const arrow::Array& keys,
                                            std::optional<std::uint64_t> snapshot) {
  VLM_ASSIGN(KeyValues values, KeyValues::of(keys));
  std::vector<std::int64_t> found(static_cast<std::size_t>(keys.length()), -1);
  if (index.key_kind == KeyKind::kNone || index.key_slots.empty()) return found;
  // An all-null NA probe array passes whatever the index kind.
  if (values.kind() != KeyKind::kNone && values.kind() != index.key_kind) {
    return make_error(code::kArrow, std::string("key values must be ") +
                                        (index.key_kind == KeyKind::kText ? "text" : "integers") + ", not " +
                                        keys.type()->ToString());
  }
  const std::size_t mask = index.key_slots.size() - 1;
  for (std::int64_t i = 0; i < keys.length(); ++i) {
    if (values.is_null(i)) continue;
    std::uint64_t hash;
    std::int64_t integer = 0;
    std::string_view text;
    if (index.key_kind == KeyKind::kInteger) {
      const std::optional<std::int64_t> value = values.integer(i);
      if (!value.has_value()) continue;
      integer = *value;
      hash = mix(static_cast<std::uint64_t>(integer));
    } else {
      text = values.text(i);
      hash = hash_text(text);
    }
    // Follows the chain up to an empty slot. Equal rows that are not visible at snapshot are
    // passed over, so another version with the same key can still match.
    for (std::size_t at = hash & mask; index.key_slots[at] != 0; at = (at + 1) & mask) {
      const std::size_t row = index.key_slots[at] - 1;
      const bool equal = index.key_kind == KeyKind::kInteger ? index.int_keys[row] == integer : row_text(index, row) == text;
      if (equal && index.visible(row, snapshot)) {
        found[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(row);
        break;
      }
    }
  }
  return found;
}

// The same probing over identifiers, hashed with mix as in build_tables; the result is a row per
// identifier, or -1.
std::vector<std::int64_t> find_ids(const RowIndex& index, std::span<const std::uint64_t> ids,
                                   std::optional<std::uint64_t> snapshot) {
  std::vector<std::int64_t> found(ids.size(), -1);
  if (index.id_slots.empty()) return found;
  const std::size_t mask = index.id_slots.size() - 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t at = mix(ids[i]) & mask; index.id_slots[at] != 0; at = (at + 1) & mask) {
      const std::size_t row = index.id_slots[at] - 1;
      if (index.ids[row] == ids[i] && index.visible(row, snapshot)) {
        found[i] = static_cast<std::int64_t>(row);
        break;
      }
    }
  }
  return found;
}

// Refuses a batch of new key values for column if it holds nulls, changes type, repeats a value,
// has an integer out of the signed 64-bit range, or has a value a live row already holds. Each
// error names the batch row: the column, a reason such as repeated value, then the key and (row
// 3).
Status check_new_keys(const Store& store, const RowIndex& index, const std::string& column, const arrow::Array& keys) {
  const StoreTraits& traits = *store.traits;
  auto refuse = [&](std::int64_t i, const std::string& why) {
    return make_error(traits.append_code, "key column " + quote_name(column) + ": " + why + " " + key_text(keys, i) +
                                              " (row " + std::to_string(i) + ")");
  };
  VLM_ASSIGN(KeyValues values, KeyValues::of(keys));
  // An array of kind none makes every row null, so any non-empty one is refused at row 0.
  if (keys.null_count() > 0 || values.kind() == KeyKind::kNone) {
    for (std::int64_t i = 0; i < keys.length(); ++i) {
      if (values.is_null(i)) return refuse(i, "null value");
    }
  }
  // An empty NA array reaches this check and fails it when the index has a key kind.
  if (index.key_kind != KeyKind::kNone && values.kind() != index.key_kind) {
    return make_error(traits.append_code, "key column " + quote_name(column) + " holds " +
                                              (index.key_kind == KeyKind::kText ? "text" : "integers") + ", not " +
                                              keys.type()->ToString());
  }
  if (values.kind() == KeyKind::kInteger) {
    std::unordered_set<std::int64_t> seen;
    seen.reserve(static_cast<std::size_t>(keys.length()));
    for (std::int64_t i = 0; i < keys.length(); ++i) {
      const std::optional<std::int64_t> value = values.integer(i);
      if (!value.has_value()) return refuse(i, "value beyond the 64-bit signed range");
      if (!seen.insert(*value).second) return refuse(i, "repeated value");
    }
  } else {
    // The set holds views into the array's text buffers, which stay valid while the array lives.
    std::unordered_set<std::string_view> seen;
    seen.reserve(static_cast<std::size_t>(keys.length()));
    for (std::int64_t i = 0; i < keys.length(); ++i) {
      if (!seen.insert(values.text(i)).second) return refuse(i, "repeated value");
    }
  }
  // Looked up with no snapshot. A match makes the message name the live row's identifier, then a
  // colon, then the key.
  VLM_ASSIGN(std::vector<std::int64_t> held, find_keys(index, keys, std::nullopt));
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i] >= 0) {
      return refuse(static_cast<std::int64_t>(i), "value already held by live " + std::string(traits.id_column) + " " +
                                                      std::to_string(index.ids[static_cast<std::size_t>(held[i])]) + ":");
    }
  }
  return Status::ok();
}

// The layout is the header, the fixed part, then ids, created and deleted at 8 bytes per row, and
// chunk and row at 4 each. For a keyed store a one-byte null flag per row follows, then either
// 8-byte integer keys or rows + 1 eight-byte text offsets and the text. The checksum seals the
// whole.
std::string encode_row_index_file(const RowIndex& index) {
  std::string bytes;
  const auto header = pack_header();
  bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
  std::uint8_t fixed[kFixedLength] = {};
  put_u32_le(fixed, kRowIndexFormat);
  // The key kind is stored as its enum number; decode accepts only 0 to 2.
  put_u32_le(fixed + 4, static_cast<std::uint32_t>(index.key_kind));
  put_u64_le(fixed + 8, index.coverage.chunk_count);
  put_u64_le(fixed + 16, index.coverage.next_eid);
  put_u64_le(fixed + 24, index.coverage.chunks_hash);
  put_u64_le(fixed + 32, index.size());
  put_u64_le(fixed + 40, index.text.size());
  bytes.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
  put_vector(bytes, index.ids);
  put_vector(bytes, index.created);
  put_vector(bytes, index.deleted);
  put_vector(bytes, index.chunk);
  put_vector(bytes, index.row);
  if (index.key_kind != KeyKind::kNone) put_vector(bytes, index.key_null);
  if (index.key_kind == KeyKind::kInteger) put_vector(bytes, index.int_keys);
  if (index.key_kind == KeyKind::kText) {
    put_vector(bytes, index.text_offsets);
    put_bytes(bytes, index.text.data(), index.text.size());
  }
  seal_with_checksum(bytes);
  return bytes;
}

Result<RowIndex> decode_row_index_file(std::span<const std::uint8_t> bytes) {
  // sealed_file_fault is given the smallest valid length (header, fixed part and checksum), and
  // any fault message it returns becomes the error.
  if (const char* fault = sealed_file_fault(bytes, kArraysOffset + kChecksumSize)) return unreadable(fault);
  const std::size_t body_end = bytes.size() - kChecksumSize;
  const std::uint8_t* fixed = bytes.data() + kFixedOffset;
  const std::uint32_t kind = get_u32_le(fixed + 4);
  // Only format 1 is accepted, with a key kind of 0 to 2 and the last eight fixed bytes zero.
  if (get_u32_le(fixed) != kRowIndexFormat || kind > 2 || get_u64_le(fixed + 48) != 0) return unreadable("unknown format");
  RowIndex index;
  index.key_kind = static_cast<KeyKind>(kind);
  index.coverage.chunk_count = get_u64_le(fixed + 8);
  index.coverage.next_eid = get_u64_le(fixed + 16);
  index.coverage.chunks_hash = get_u64_le(fixed + 24);
  const std::uint64_t rows = get_u64_le(fixed + 32);
  const std::uint64_t text_bytes = get_u64_le(fixed + 40);
  const std::uint64_t body = body_end - kArraysOffset;
  // Each count is bounded by the length before any product of them is formed.
  if (rows > kMaxRows || text_bytes > body) return unreadable("sizes do not match the file length");
  // Each row takes 3 × 8 + 2 × 4 = 32 bytes, plus 1 null flag and 8 bytes of integer key or text
  // offset when keyed. Since rows ≤ kMaxRows, rows × 41 stays far below 2^64. Three text rows with
  // 10 text bytes expect 3 × 41 + 8 + 10 = 141 body bytes.
  std::uint64_t per_row = 32;
  if (index.key_kind != KeyKind::kNone) per_row += 9;
  std::uint64_t expected = rows * per_row;
  if (index.key_kind == KeyKind::kText) expected += 8 + text_bytes;
  if (index.key_kind != KeyKind::kText && text_bytes != 0) return unreadable("text in an index without text keys");
  // The body must match exactly; any extra or missing byte rejects the file.
  if (expected != body) return unreadable("sizes do not match the file length");
  std::size_t cursor = kArraysOffset;
  index.ids = take_vector<std::uint64_t>(bytes, &cursor, rows);
  index.created = take_vector<std::uint64_t>(bytes, &cursor, rows);
  index.deleted = take_vector<std::uint64_t>(bytes, &cursor, rows);
  index.chunk = take_vector<std::uint32_t>(bytes, &cursor, rows);
  index.row = take_vector<std::uint32_t>(bytes, &cursor, rows);
  if (index.key_kind != KeyKind::kNone) {
    index.key_null = take_vector<std::uint8_t>(bytes, &cursor, rows);
    for (const std::uint8_t flag : index.key_null) {
      if (flag > 1) return unreadable("bad null flag");
    }
  }
  if (index.key_kind == KeyKind::kInteger) index.int_keys = take_vector<std::int64_t>(bytes, &cursor, rows);
  if (index.key_kind == KeyKind::kText) {
    index.text_offsets = take_vector<std::uint64_t>(bytes, &cursor, rows + 1);
    // With both ends fixed and each offset no smaller than the one before, every row's span lies
    // within the text.
    if (index.text_offsets.front() != 0 || index.text_offsets.back() != text_bytes) {
      return unreadable("text offsets do not span the text");
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (index.text_offsets[i] > index.text_offsets[i + 1]) return unreadable("text offsets fall at row " + std::to_string(i));
    }
    index.text.assign(reinterpret_cast<const char*>(bytes.data() + cursor), text_bytes);
  }
  // Row places within chunks are not checked here; check_places compares them with the manifest.
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (index.chunk[i] >= index.coverage.chunk_count) return unreadable("chunk number out of range");
  }
  return index;
}

}  // namespace velmora
