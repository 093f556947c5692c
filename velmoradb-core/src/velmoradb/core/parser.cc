#include "velmoradb/core/parser.h"

#include <cstddef>

#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

constexpr std::string_view kQueryKind = "match_return";
constexpr std::string_view kMatchKeyword = "MATCH ";     // the keyword and one ASCII space
constexpr std::string_view kReturnKeyword = " RETURN ";  // ASCII spaces only, not tabs or breaks

// Byte length of the White_Space character encoded at the start of `text`, or 0.
std::size_t leading_space_width(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first == 0x20 || (first >= 0x09 && first <= 0x0D)) return 1;
  if (text.size() >= 2 && first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char second = byte(1);
  const unsigned char third = byte(2);
  if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;  // U+1680
  if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;  // U+3000
  if (first == 0xE2 && second == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (third <= 0x8A && third >= 0x80) return 3;
    if (third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
  }
  if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;  // U+205F
  return 0;
}

// Byte length of the White_Space character that ends `text`, or 0. Every multi-byte
// White_Space encoding begins with a lead byte, so a matching suffix is a whole character.
std::size_t trailing_space_width(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    if (leading_space_width(text.substr(text.size() - width)) == width) return width;
  }
  return 0;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `text` at `offset` holds `keyword` (upper case) up to ASCII letter case.
bool keyword_at(std::string_view text, std::size_t offset, std::string_view keyword) {
  if (text.size() < offset || text.size() - offset < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_upper(text[offset + i]) != keyword[i]) return false;
  }
  return true;
}

std::size_t find_keyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) return std::string_view::npos;
  for (std::size_t offset = 0; offset + keyword.size() <= text.size(); ++offset) {
    if (keyword_at(text, offset, keyword)) return offset;
  }
  return std::string_view::npos;
}

// Pieces of `text` between separators, trimmed (empty pieces kept).
std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    pieces.push_back(trim_unicode_whitespace(text.substr(start, stop - start)));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Compact JSON text; strings use the standard escapes and pass non-ASCII through as UTF-8.
class CompactJson {
 public:
  Status string(std::string_view text) {
    const std::size_t valid = valid_utf8_prefix(text);
    if (valid != text.size()) {
      return make_error(code::kPlan, "failed to serialize lowered native plan: invalid UTF-8 at byte " +
                                         std::to_string(valid) + " of a string");
    }
    out_ += '"';
    for (const char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += kHex[static_cast<unsigned char>(c) >> 4];
            out_ += kHex[static_cast<unsigned char>(c) & 0x0F];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    return Status::ok();
  }
  // Object members must be written in ascending key order by the caller.
  void key(std::string_view name, bool first) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += name;  // keys are fixed ASCII names without characters that need escaping
    out_ += "\":";
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const std::size_t width = leading_space_width(text)) text.remove_prefix(width);
  while (const std::size_t width = trailing_space_width(text)) text.remove_suffix(width);
  return text;
}

VelmoraError parser_error(std::string_view message, std::uint64_t start, std::uint64_t end) {
  return make_error(code::kWend,
                    std::string(message) + " at " + std::to_string(start) + ".." + std::to_string(end),
                    std::string(kWendHint));
}

Result<ParsedQuery> parse_wend_subset(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  const std::uint64_t length = trimmed.size();
  if (!keyword_at(trimmed, 0, kMatchKeyword)) return parser_error("expected MATCH", 0, 5);

  const std::size_t return_at = find_keyword(trimmed, kReturnKeyword);
  if (return_at == std::string_view::npos) return parser_error("expected RETURN clause", length, length);

  // RETURN may directly follow "MATCH " (return_at 5), leaving no pattern at all.
  const std::size_t pattern_start = kMatchKeyword.size();
  const std::string_view pattern =
      return_at > pattern_start
          ? trim_unicode_whitespace(trimmed.substr(pattern_start, return_at - pattern_start))
          : std::string_view();
  const auto pattern_error = [&] {
    return parser_error("expected node pattern with class", pattern_start, return_at);
  };
  if (pattern.size() < 2 || pattern.front() != '(' || pattern.back() != ')') return pattern_error();
  // The first piece is the pattern variable, which is neither used nor checked; pieces after
  // the class are ignored.
  const std::vector<std::string_view> pieces = split_trimmed(pattern.substr(1, pattern.size() - 2), ':');
  if (pieces.size() < 2 || pieces[1].empty()) return pattern_error();

  const std::size_t items_start = return_at + kReturnKeyword.size();
  ParsedQuery query{std::string(kQueryKind), std::string(pieces[1]), {}};
  for (const std::string_view item : split_trimmed(trimmed.substr(items_start), ',')) {
    if (!item.empty()) query.return_items.emplace_back(item);
  }
  if (query.return_items.empty()) {
    return parser_error("RETURN clause must contain at least one expression", items_start, length);
  }
  return query;
}

std::optional<Diagnostic> parse_diagnostic(std::string_view text) {
  Result<ParsedQuery> parsed = parse_wend_subset(text);
  if (parsed.is_ok()) return std::nullopt;
  VelmoraError error = std::move(parsed).error();
  return Diagnostic{error.code, std::move(error.message), std::move(error.hint), std::nullopt, std::nullopt};
}

Result<std::string> lower_wend_plan_json(std::string_view text,
                                         std::optional<std::string_view> class_iri_prefix) {
  VLM_ASSIGN(ParsedQuery query, parse_wend_subset(text));
  const std::string_view prefix = class_iri_prefix.value_or(kDefaultClassIriPrefix);
  std::string class_iri;
  class_iri.reserve(prefix.size() + query.class_name.size());
  class_iri.append(prefix).append(query.class_name);

  // Members in ascending key order: columns, input, op; the scan node likewise.
  CompactJson json;
  json.raw("{");
  json.key("columns", true);
  json.raw("[");
  for (std::size_t i = 0; i < query.return_items.size(); ++i) {
    if (i > 0) json.raw(",");
    const std::string_view item = query.return_items[i];
    const std::size_t last_dot = item.rfind('.');
    VLM_TRY(json.string(last_dot == std::string_view::npos ? item : item.substr(last_dot + 1)));
  }
  json.raw("]");
  json.key("input", false);
  json.raw("{");
  json.key("class_iri", true);
  VLM_TRY(json.string(class_iri));
  json.key("local_name", false);
  VLM_TRY(json.string(query.class_name));
  json.key("op", false);
  VLM_TRY(json.string("node_scan"));
  json.key("snapshot_lsn", false);
  json.raw("null}");
  json.key("op", false);
  VLM_TRY(json.string("project"));
  json.raw("}");
  return std::move(json).take();
}

}  // namespace velmora
