// JSON for the engine's own records and for plan text.
//
//   parse_json(text, max_depth)   strict reader building a value tree that remembers where
//                                 every value and key ends, so errors can say where they are
//   RecordReader                  decodes one object into a record: missing required keys,
//                                 repeated keys and mistyped or out-of-range values fail,
//                                 unknown keys are ignored
//   JsonWriter                    key-ordered writing, compact or pretty (two spaces)
//
// Errors read "{description} at line {line} column {column}" (line from 1; column = bytes of
// that line up to and including the last byte read, 0 when none) under VLM-9000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string contents, or the number exactly as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in document order, repeated keys kept
  std::size_t start = 0;            // offset of the value's first byte
  std::size_t end = 0;              // offset just past the value's last byte

  // The last member named `key` (repeated keys: the last one wins), or nullptr.
  const JsonValue* find_last(std::string_view key) const;
  // The exact unsigned value of an integer written without sign, fraction or exponent.
  std::optional<std::uint64_t> as_u64() const;
};

struct JsonMember {
  std::string key;
  std::size_t key_end = 0;
  JsonValue value;
};

inline constexpr int kDefaultJsonDepth = 128;

// Parses one JSON value followed only by whitespace. Nesting beyond `max_depth` arrays and
// objects is refused ("recursion limit exceeded").
Result<JsonValue> parse_json(std::string_view text, int max_depth = kDefaultJsonDepth);

// " at line L column C" for the position just past `end` in `text`.
std::string json_position(std::string_view text, std::size_t end);
VelmoraError json_error(std::string_view text, std::size_t end, const std::string& description);

// Decodes one JSON object of a record. Errors name the record as serde-style readers do
// ("missing field `created_at` at line 4 column 1").
class RecordReader {
 public:
  // Fails when `value` is not an object, with `expected` naming the record ("struct Manifest").
  static Result<RecordReader> open(std::string_view text, const JsonValue& value, const char* expected);

  // The member `key`, nullptr when absent; a repeated key fails.
  Result<const JsonValue*> find(std::string_view key) const;

  Result<std::string> required_string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;  // null = absent
  Result<std::string> string_or(std::string_view key, std::string fallback) const;
  Result<std::uint64_t> required_u64(std::string_view key) const;
  Result<std::uint64_t> u64_or(std::string_view key, std::uint64_t fallback) const;
  Result<std::uint32_t> required_u32(std::string_view key) const;
  // The items of an array member; absent gives an empty list when `required` is false.
  Result<std::vector<const JsonValue*>> array(std::string_view key, bool required) const;

  // Converters for a value already found, e.g. items of an array.
  Result<std::string> to_string(const JsonValue& value) const;
  Result<std::uint64_t> to_u64(const JsonValue& value, const char* expected) const;

  std::string_view text() const { return text_; }

 private:
  RecordReader(std::string_view text, const JsonValue& object) : text_(text), object_(&object) {}
  VelmoraError missing(std::string_view key) const;
  VelmoraError invalid_type(const JsonValue& value, const char* expected) const;

  std::string_view text_;
  const JsonValue* object_;
};

// Writes JSON with members in the order they are given. Pretty form: two-space indentation,
// ": " after keys, empty arrays and objects as [] and {}.
class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };
  explicit JsonWriter(Style style);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& optional_string(const std::optional<std::string>& value);

  // The document written so far; fails (VLM-9000) if the writer was used out of order.
  Result<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
