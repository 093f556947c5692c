/*
 * Parses JSON text into a JsonValue tree that records byte offsets for values and keys, decodes
 * record objects from that tree with positioned errors, and writes JSON compact or pretty.
 * parse_json drives the reader with a TreeBuilder handler. The handler stops the parse on excess
 * depth, out-of-range numbers and lone surrogates, and sets a flag saying which. parse_json turns
 * that flag, or else the reader's own code, into a message placed by json_position. RecordReader
 * keeps the source text and one object of the tree, so both must outlive it. JsonWriter's failure
 * flags are sticky and are read only in finish.
 */
#include "velmoradb/core/json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <limits>
#include <utility>

#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

// Whether a JSON number's value is within the range of a double. The reader checks only the
// written exponent, which lets 2e308 or 1.8e308 through, or a long run of integer digits; a
// number that underflows to zero is in range.
bool within_double_range(std::string_view number) {
  // Any value from_chars can produce is in range; only result_out_of_range, raised for overflow
  // and underflow alike, needs the digit scan below.
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc::result_out_of_range) return true;
  // Out of range either way: overflow when the first significant digit stands at or above the
  // units place once the exponent is applied, underflow otherwise.
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool seen_point = false;
  bool found = false;
  std::int64_t integer_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  // Scans the mantissa up to the exponent marker. Zeros before the first significant digit count
  // only after the point, and integer_digits counts every digit before the point from the first
  // significant one on. For 0.0012 this gives leading_fraction_zeros 2; for 123.4 it gives
  // integer_digits 3.
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) ++leading_fraction_zeros;
    } else if (!found) {
      found = true;
      if (!seen_point) ++integer_digits;
    } else if (!seen_point) {
      ++integer_digits;
    }
  }
  // 123.4 gives magnitude 2 (1.234e2); 0.0012 gives -(2 + 1) = -3 (1.2e-3).
  magnitude = found && integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    // The exponent saturates at 2^30, so a long run of exponent digits cannot overflow the int64;
    // a value that large already decides the sign of the sum.
    for (; i < number.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  // True only for underflow. 1.8e308 gives 0 + 308 = 308, so it overflows and is refused. 123e-400
  // gives 2 - 400 = -398, so it underflows and is accepted. A 400-digit integer gives 399 and is
  // refused.
  return magnitude + exponent < 0;
}

// Builds the value tree from the reader's events; the stream position at each event is just
// past the token that produced it, which is what error positions are measured from.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // The stream is held by reference only to read its position, so it must outlive the builder;
  // max_depth_ bounds how many containers may be open at once.
  TreeBuilder(const rapidjson::MemoryStream& stream, int max_depth) : stream_(stream), max_depth_(max_depth) {}

  bool Null() { return scalar(JsonValue::Kind::kNull); }
  bool Bool(bool value) {
    JsonValue* added = scalar_value(JsonValue::Kind::kBool);
    added->boolean = value;
    return true;
  }
  // Called for every number, because parse_json asks for numbers as strings; the text is kept
  // exactly as written. An out-of-range value stops the parse with number_out_of_range_ set and
  // the position just past the number recorded.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (!within_double_range(std::string_view(text, length))) {
      number_out_of_range_ = true;
      number_end_ = position();
      return false;
    }
    scalar_value(JsonValue::Kind::kNumber)->text.assign(text, length);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!decoded_text_valid(text, length)) return false;
    scalar_value(JsonValue::Kind::kString)->text.assign(text, length);
    return true;
  }
  bool StartObject() { return open(JsonValue::Kind::kObject); }
  // Keys are checked like strings. The key and its end wait in pending_key_ until add places the
  // next value as that key's member.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!decoded_text_valid(text, length)) return false;
    pending_key_.assign(text, length);
    pending_key_end_ = position();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonValue::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Each failing handler returns false and so stops the parse, which means at most one of these
  // flags is set after a failure.
  bool number_out_of_range() const { return number_out_of_range_; }
  std::size_t number_end() const { return number_end_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  bool lone_surrogate() const { return lone_surrogate_; }
  std::size_t lone_surrogate_end() const { return lone_surrogate_end_; }
  std::size_t depth_error_end() const { return depth_error_end_; }
  // Moves the tree out; meant to be called once, after a successful parse.
  JsonValue take_root() { return std::move(root_); }

 private:
  std::size_t position() const { return stream_.Tell(); }

  // The reader checks the input bytes and pairs a leading surrogate escape with its trailing
  // one, but passes a lone trailing escape (\udc00 to \udfff) through as three bytes that are
  // not UTF-8 (they begin with 0xED); such text must not reach an error message or a file.
  bool decoded_text_valid(const char* text, rapidjson::SizeType length) {
    const std::string_view decoded(text, length);
    // Text without a 0xED byte skips the full check. 0xED also leads valid sequences (U+D000 to
    // U+D7FF), so text holding one is checked in full before it is refused.
    if (decoded.find('\xED') == std::string_view::npos || is_valid_utf8(decoded)) return true;
    lone_surrogate_ = true;
    lone_surrogate_end_ = position();
    return false;
  }

  // Places a new value in one of three ways: as the root when nothing is open, appended to the
  // innermost open array, or as a member of the innermost open object under the key read just
  // before it. The pending key is moved into the member, and Key assigns a fresh one before the
  // next member.
  JsonValue* add(JsonValue::Kind kind) {
    JsonValue* slot = nullptr;
    if (stack_.empty()) {
      slot = &root_;
    } else if (stack_.back()->kind == JsonValue::Kind::kArray) {
      slot = &stack_.back()->items.emplace_back();
    } else {
      JsonMember& member = stack_.back()->members.emplace_back();
      member.key = std::move(pending_key_);
      member.key_end = pending_key_end_;
      slot = &member.value;
    }
    slot->kind = kind;
    return slot;
  }

  // The reader reports a scalar only after consuming it, so start and end both mark the position
  // just past it; error_end reads end for scalars.
  JsonValue* scalar_value(JsonValue::Kind kind) {
    JsonValue* added = add(kind);
    added->end = position();
    added->start = added->end;
    return added;
  }
  bool scalar(JsonValue::Kind kind) {
    scalar_value(kind);
    return true;
  }

  bool open(JsonValue::Kind kind) {
    // Depth counts open containers. With max_depth 4, a fifth nested bracket is refused, and the
    // error lands just past that bracket.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      depth_exceeded_ = true;
      depth_error_end_ = position();
      return false;
    }
    JsonValue* added = add(kind);
    added->start = position() - 1;  // the bracket just read
    stack_.push_back(added);
    return true;
  }

  bool close() {
    // end is just past the closing bracket, which the reader consumed before reporting it.
    stack_.back()->end = position();
    stack_.pop_back();
    return true;
  }

  const rapidjson::MemoryStream& stream_;
  int max_depth_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; a container never moves while open
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  bool depth_exceeded_ = false;
  std::size_t depth_error_end_ = 0;
  bool lone_surrogate_ = false;
  std::size_t lone_surrogate_end_ = 0;
  bool number_out_of_range_ = false;
  std::size_t number_end_ = 0;
};

// Maps the reader's own error codes to messages. When the input simply stops, at_eof turns a
// complaint about the next byte into an EOF message for the construct being read.
std::string describe_parse_error(rapidjson::ParseErrorCode code, bool at_eof) {
  using rapidjson::ParseErrorCode;
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
      return at_eof ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return at_eof ? "EOF while parsing an object" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return at_eof ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "lone surrogate in hex escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return at_eof ? "EOF while parsing a string" : "invalid unicode code point or control character in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return at_eof ? "EOF while parsing a value" : "invalid number";
    default:
      return "invalid JSON";
  }
}

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decides between integer and floating point by the written form alone, so 1e2 counts as floating
// point and -5 as an integer.
bool is_integer_text(const std::string& text) {
  return text.find_first_of(".eE") == std::string::npos;
}

// Names the value found in a type error; string contents are quoted as they are, without escaping.
std::string unexpected(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kNull: return "null";
    case JsonValue::Kind::kBool: return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case JsonValue::Kind::kNumber:
      return (is_integer_text(value.text) ? "integer `" : "floating point `") + value.text + "`";
    case JsonValue::Kind::kString: return "string \"" + value.text + "\"";
    case JsonValue::Kind::kArray: return "sequence";
    case JsonValue::Kind::kObject: return "map";
  }
  return "value";
}

// Where a type error is reported: after a scalar, at the opening bracket of a container.
std::size_t error_end(const JsonValue& value) {
  const bool container = value.kind == JsonValue::Kind::kArray || value.kind == JsonValue::Kind::kObject;
  return container ? value.start + 1 : value.end;
}

}  // namespace

const JsonValue* JsonValue::find_last(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Any non-digit, including a sign, a fraction or an exponent, gives nullopt. Overflow is caught
// before the multiply: 18446744073709551615 is accepted, while for 18446744073709551616 the last
// step finds 1844674407370955161 above (max - 6) / 10 = 1844674407370955160.
std::optional<std::uint64_t> JsonValue::as_u64() const {
  if (kind != Kind::kNumber || text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string json_position(std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

VelmoraError json_error(std::string_view text, std::size_t end, const std::string& description) {
  return make_error(code::kIo, description + json_position(text, end));
}

Result<JsonValue> parse_json(std::string_view text, int max_depth) {
  // The builder reads its positions from this stream object, so it must be the same one the reader
  // consumes.
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder(stream, max_depth);
  rapidjson::Reader reader;
  // The recursive reader consumes each token before reporting it, so positions are exact; the
  // depth limit bounds its recursion.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  if (!parsed) {
    // The handler flags are tested before the reader's code, because once a handler returns false
    // the reader reports only that it was stopped.
    if (builder.depth_exceeded()) return json_error(text, builder.depth_error_end(), "recursion limit exceeded");
    if (builder.number_out_of_range()) return json_error(text, builder.number_end(), "number out of range");
    if (builder.lone_surrogate()) {
      return json_error(text, builder.lone_surrogate_end(), "lone surrogate in hex escape");
    }
    std::size_t offset = parsed.Offset();
    // The reader can refuse a number itself before RawNumber sees it, and then its offset lies
    // inside the number.
    if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) {
      // Reported, like every number out of range, just past the number.
      while (offset < text.size() && std::string_view("0123456789+-.eE").find(text[offset]) != std::string_view::npos) {
        ++offset;
      }
      return json_error(text, offset, "number out of range");
    }
    // An offset at or past the end means the input stopped inside a value.
    const bool at_eof = offset >= text.size();
    // The reader stops in front of the offending byte; it counts as read.
    return json_error(text, at_eof ? text.size() : offset + 1, describe_parse_error(parsed.Code(), at_eof));
  }
  for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
    if (!is_json_whitespace(text[i])) return json_error(text, i + 1, "trailing characters");
  }
  return builder.take_root();
}

// The reader keeps a pointer to value, so the tree must outlive it. A non-object fails naming what
// was found, for example invalid type: sequence, expected struct Manifest.
Result<RecordReader> RecordReader::open(std::string_view text, const JsonValue& value, const char* expected) {
  RecordReader reader(text, value);
  if (value.kind != JsonValue::Kind::kObject) return reader.invalid_type(value, expected);
  return reader;
}

VelmoraError RecordReader::missing(std::string_view key) const {
  // A missing field is reported just past the object's closing brace, the first point where its
  // absence is certain.
  return json_error(text_, object_->end, "missing field `" + std::string(key) + "`");
}

VelmoraError RecordReader::invalid_type(const JsonValue& value, const char* expected) const {
  return json_error(text_, error_end(value), "invalid type: " + unexpected(value) + ", expected " + expected);
}

// Every member is scanned rather than stopping at the first match. A repeated key therefore fails
// at the end of its second occurrence, even when the first one is valid.
Result<const JsonValue*> RecordReader::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const JsonMember& member : object_->members) {
    if (member.key != key) continue;
    if (found != nullptr) return json_error(text_, member.key_end, "duplicate field `" + std::string(key) + "`");
    found = &member.value;
  }
  return found;
}

Result<std::string> RecordReader::to_string(const JsonValue& value) const {
  if (value.kind != JsonValue::Kind::kString) return invalid_type(value, "a string");
  return value.text;
}

Result<std::uint64_t> RecordReader::to_u64(const JsonValue& value, const char* expected) const {
  // A fraction or an exponent is a type error (floating point). An integer written with a minus
  // sign or beyond 64 bits is an invalid value instead, reported just past the number.
  if (value.kind != JsonValue::Kind::kNumber || !is_integer_text(value.text)) return invalid_type(value, expected);
  std::optional<std::uint64_t> number = value.as_u64();
  if (!number.has_value()) {
    return json_error(text_, value.end, "invalid value: integer `" + value.text + "`, expected " + expected);
  }
  return *number;
}

Result<std::string> RecordReader::required_string(std::string_view key) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  if (value == nullptr) return missing(key);
  return to_string(*value);
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  // Only here does null count as absent; required_string and string_or refuse null as an invalid
  // type.
  if (value == nullptr || value->kind == JsonValue::Kind::kNull) return std::optional<std::string>();
  VLM_ASSIGN(std::string text, to_string(*value));
  return std::optional<std::string>(std::move(text));
}

Result<std::string> RecordReader::string_or(std::string_view key, std::string fallback) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  if (value == nullptr) return fallback;
  return to_string(*value);
}

Result<std::uint64_t> RecordReader::required_u64(std::string_view key) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  if (value == nullptr) return missing(key);
  return to_u64(*value, "u64");
}

Result<std::uint64_t> RecordReader::u64_or(std::string_view key, std::uint64_t fallback) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  if (value == nullptr) return fallback;
  return to_u64(*value, "u64");
}

Result<std::uint32_t> RecordReader::required_u32(std::string_view key) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  if (value == nullptr) return missing(key);
  VLM_ASSIGN(std::uint64_t number, to_u64(*value, "u32"));
  // The u64 conversion runs first. 4294967296 passes it and is refused here, while -1 is already
  // refused by to_u64.
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    return json_error(text_, value->end, "invalid value: integer `" + value->text + "`, expected u32");
  }
  return static_cast<std::uint32_t>(number);
}

Result<std::vector<const JsonValue*>> RecordReader::array(std::string_view key, bool required) const {
  VLM_ASSIGN(const JsonValue* value, find(key));
  std::vector<const JsonValue*> items;
  if (value == nullptr) {
    if (required) return missing(key);
    return items;
  }
  if (value->kind != JsonValue::Kind::kArray) return invalid_type(*value, "a sequence");
  items.reserve(value->items.size());
  // The pointers point into the tree and stay valid as long as the tree does.
  for (const JsonValue& item : value->items) items.push_back(&item);
  return items;
}

// Exactly one of compact and pretty is engaged, and it writes into buffer. Impl lives behind a
// pointer, so buffer keeps its address under the writer that refers to it.
struct JsonWriter::Impl {
  rapidjson::StringBuffer buffer;
  bool invalid_text = false;
  std::optional<rapidjson::Writer<rapidjson::StringBuffer>> compact;
  std::optional<rapidjson::PrettyWriter<rapidjson::StringBuffer>> pretty;
  bool ok = true;

  template <typename Call>
  void apply(Call&& call) {
    // ok stays false once any writer call has returned false; later calls still run.
    const bool written = compact ? call(*compact) : call(*pretty);
    ok = ok && written;
  }
};

JsonWriter::JsonWriter(Style style) : impl_(std::make_unique<Impl>()) {
  if (style == Style::kCompact) {
    impl_->compact.emplace(impl_->buffer);
  } else {
    impl_->pretty.emplace(impl_->buffer);
    impl_->pretty->SetIndent(' ', 2);
  }
}

JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::begin_object() {
  impl_->apply([](auto& w) { return w.StartObject(); });
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  impl_->apply([](auto& w) { return w.EndObject(); });
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  impl_->apply([](auto& w) { return w.StartArray(); });
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  impl_->apply([](auto& w) { return w.EndArray(); });
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view name) {
  // Text that is not UTF-8 would be written as it is and never read back.
  impl_->invalid_text = impl_->invalid_text || !is_valid_utf8(name);
  impl_->apply([&](auto& w) { return w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true); });
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view value) {
  impl_->invalid_text = impl_->invalid_text || !is_valid_utf8(value);
  impl_->apply([&](auto& w) { return w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()), true); });
  return *this;
}
JsonWriter& JsonWriter::u64(std::uint64_t value) {
  impl_->apply([&](auto& w) { return w.Uint64(value); });
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  impl_->apply([&](auto& w) { return w.Bool(value); });
  return *this;
}
JsonWriter& JsonWriter::null() {
  impl_->apply([](auto& w) { return w.Null(); });
  return *this;
}
// An absent value is written as null, which RecordReader::optional_string reads back as absent.
JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value.has_value() ? string(*value) : null();
}

Result<std::string> JsonWriter::finish() {
  // Invalid text is reported before misuse, and in either case no document is returned, so bytes
  // that are not UTF-8 never leave the writer.
  if (impl_->invalid_text) return make_error(code::kIo, "string is not valid UTF-8");
  // IsComplete stays false until the root value is closed, so an unclosed object or an empty
  // writer fails as out of order.
  const bool complete = impl_->compact ? impl_->compact->IsComplete() : impl_->pretty->IsComplete();
  if (!impl_->ok || !complete) return make_error(code::kIo, "JSON writer used out of order");
  return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize());
}

}  // namespace velmora
