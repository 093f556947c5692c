// The lexer of the query language: text in, tokens with byte spans out.
//
//   tokenize           every token of a text, ending with one kEnd token; WN-2002 on text that
//                      is not UTF-8, stray characters, unterminated strings, names or comments,
//                      invalid escapes and integers past the int64 range
//   is_keyword         an unquoted name equal to a keyword, ASCII letter case ignored
//   is_reserved_word   the words that name no variable unless written in back quotes
//   is_plain_name      a name that lexes as one unquoted name token
//
// Whitespace is every Unicode White_Space character; comments (`// ...` to the end of the line,
// `/* ... */`) count as whitespace. Keywords are not tokens of their own: they are names, and
// the parser decides where a name is a keyword, so `p.order` and `(:Match)` need no quotes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmoradb/core/error.h"
#include "velmoradb/query/ast.h"

namespace velmora::query {

enum class TokenKind : std::uint8_t {
  kEnd,
  kName,       // identifier or `quoted name`: `value` holds the name
  kInteger,    // `integer` holds the value (at most 2^63: a minus in front makes that fit)
  kFloat,      // `number`
  kString,     // `value` holds the text, escapes decoded
  kParameter,  // $name: `value` holds the name without the dollar
  kLeftParen,
  kRightParen,
  kLeftBracket,
  kRightBracket,
  kLeftBrace,
  kRightBrace,
  kComma,
  kColon,
  kSemicolon,
  kDot,
  kDotDot,
  kPipe,
  kArrowRight,  // ->
  kArrowLeft,   // <-
  kMinus,
  kDoubleMinus,  // --
  kPlus,
  kStar,
  kSlash,
  kPercent,
  kEqual,
  kNotEqual,  // <> or !=
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  SourceSpan span;
  bool quoted = false;  // a name written in back quotes, which is never a keyword
  std::string value;
  std::uint64_t integer = 0;
  double number = 0;
};

// 2^63: the one integer literal past the int64 range that the lexer lets through, since
// -9223372036854775808 is written as a minus and this literal.
inline constexpr std::uint64_t kIntegerMagnitudeLimit = std::uint64_t{1} << 63;

// The longest query text read, in bytes; longer texts fail with WN-4001 before any token is
// made, which bounds the memory of the token list and the tree.
inline constexpr std::size_t kMaxQueryTextBytes = std::size_t{1} << 20;

Result<std::vector<Token>> tokenize(std::string_view text);

// `keyword` is given in upper case.
bool is_keyword(const Token& token, std::string_view keyword);

bool is_reserved_word(std::string_view name);

bool is_plain_name(std::string_view name);

// The text of a token as written.
inline std::string_view token_text(std::string_view text, const Token& token) {
  return text.substr(token.span.begin, token.span.end - token.span.begin);
}

}  // namespace velmora::query
