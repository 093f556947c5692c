// The Wend query subset: one MATCH of a single class node pattern and a RETURN list.
//
//   parse_wend_subset(text)        ParsedQuery or a WN-2001 error ("{message} at {start}..{end}")
//   parser_error(message, s, e)    the WN-2001 error with the fixed grammar hint
//   parse_diagnostic(text)         no value when the text parses, else its Diagnostic
//   lower_wend_plan_json(text, p)  compact plan JSON: "project" over "node_scan"
//
// Offsets in messages are byte offsets into the text after trimming Unicode white space;
// keywords match ASCII letters case-insensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"

namespace velmora {

// Put in front of the class name when the caller gives no class IRI prefix.
inline constexpr std::string_view kDefaultClassIriPrefix = "http://example.org/";

inline constexpr std::string_view kWendHint = "check the token near the highlighted span against the Wend grammar";

struct ParsedQuery {
  std::string query_kind;
  std::string class_name;
  std::vector<std::string> return_items;
};

struct Diagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<std::uint64_t> span_start;
  std::optional<std::uint64_t> span_end;
};

// Removes leading and trailing characters with the Unicode White_Space property (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

VelmoraError parser_error(std::string_view message, std::uint64_t start, std::uint64_t end);

Result<ParsedQuery> parse_wend_subset(std::string_view text);

std::optional<Diagnostic> parse_diagnostic(std::string_view text);

// The plan for `text` as compact JSON; `class_iri_prefix` absent means kDefaultClassIriPrefix.
Result<std::string> lower_wend_plan_json(std::string_view text,
                                         std::optional<std::string_view> class_iri_prefix);

}  // namespace velmora
