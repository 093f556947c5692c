/*
 * Turns query text into tokens with byte spans. tokenize bounds the length and checks UTF-8 first,
 * so the Lexer may decode without further checks. Lexer::run alternates between skipping white
 * space and comments and reading one token, advancing the single byte offset at_. It ends with a
 * kEnd token whose empty span sits at the end of the text. Names, numbers, strings, quoted names
 * and parameters have their own readers, and punctuation is chosen from the current and next byte.
 * Each failure is a syntax error spanning the offending bytes.
 */
#include "velmoradb/query/lexer.h"

#include <array>
#include <charconv>
#include <system_error>

#include "velmoradb/core/utf8.h"
#include "velmoradb/query/source.h"

namespace velmora::query {
namespace {

// It is skipped only at offset 0; anywhere else it is no name character, so a byte order mark
// after "a" fails as an unexpected character.
constexpr std::uint32_t kByteOrderMark = 0xFEFF;

// Every word the parser reads as a keyword wherever an expression or a variable may stand.
// (EXISTS, COUNT and SHORTEST are keywords only where a brace, a parenthesis or a star makes
// them one, and stay free as names.)
constexpr std::array<std::string_view, 39> kReservedWords = {
    "MATCH",  "OPTIONAL", "WHERE",    "RETURN",   "ORDER",     "BY",         "SKIP",    "LIMIT",
    "AND",    "OR",       "XOR",      "NOT",      "IN",        "STARTS",     "ENDS",    "CONTAINS",
    "IS",     "NULL",     "TRUE",     "FALSE",    "AS",        "DISTINCT",   "ASC",     "ASCENDING",
    "DESC",   "DESCENDING", "CREATE", "MERGE",    "SET",       "DELETE",     "DETACH",  "REMOVE",
    "WITH",   "UNWIND",   "UNION",    "CALL",     "CASE",      "FOREACH",    "LOAD"};

// Only ASCII letters fold; the bytes of multi-byte UTF-8 are at least 0x80 and pass unchanged, so
// no non-ASCII word equals a keyword.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `word` is folded, so `upper` must already be upper case: "MaTcH" against "MATCH" matches,
// while "match" against "match" does not, since 'M' differs from 'm'.
bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_upper(word[i]) != upper[i]) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_space(std::uint32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_letter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

// Characters outside ASCII that may stand in a name: everything but white space and the blocks
// of punctuation, symbols and controls, so that a pasted typographic quote or dash is reported
// where it stands instead of becoming part of a name.
bool is_name_character_beyond_ascii(std::uint32_t c) {
  if (is_space(c)) return false;
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;       // C1 controls, Latin-1 symbols, x and /
  if (c >= 0x2000 && c <= 0x206F) return false;               // general punctuation
  if (c >= 0x2190 && c <= 0x2BFF) return false;               // arrows, mathematical and technical symbols
  if (c >= 0x3000 && c <= 0x303F) return false;               // CJK punctuation
  if (c >= 0xFE00 && c <= 0xFE0F) return false;               // variation selectors
  if (c == kByteOrderMark || (c >= 0xFFF0 && c <= 0xFFFF)) return false;
  return true;
}

bool is_name_start(std::uint32_t c) {
  // Digits may only continue a name, so "1a" is no name; beyond ASCII the block filter decides, so
  // U+00F6 starts a name and the en dash U+2013 does not.
  return is_ascii_letter(c) || c == '_' || (c >= 0x80 && is_name_character_beyond_ascii(c));
}

bool is_name_part(std::uint32_t c) { return is_name_start(c) || is_digit(c); }

// Writes 1 to 4 bytes chosen by range; for example, U+20AC is under 0x10000 and becomes 0xE2 0x82
// 0xAC. read_string passes only values up to 0x10FFFF outside the surrogate range.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> tokens;
    while (true) {
      VLM_TRY(skip_space_and_comments());
      Token token;
      // The offset is taken after skipping, so a span covers only the token's own bytes, never the
      // white space before it.
      token.span.begin = static_cast<std::uint32_t>(at_);
      if (at_ >= text_.size()) {
        token.span.end = token.span.begin;
        tokens.push_back(std::move(token));
        return tokens;
      }
      VLM_TRY(read_token(token));
      token.span.end = static_cast<std::uint32_t>(at_);
      tokens.push_back(std::move(token));
    }
  }

 private:
  // The code point at `i` (the text is known to be UTF-8), 0 past the end.
  CodePoint code_point(std::size_t i) const {
    if (i >= text_.size()) return {};
    const auto byte = static_cast<unsigned char>(text_[i]);
    // ASCII bytes need no decoding; the call to decode_utf8_at relies on tokenize having validated
    // the text.
    if (byte < 0x80) return {byte, 1};
    return decode_utf8_at(text_, i);
  }
  char byte_at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  VelmoraError error(std::string message, std::size_t begin, std::size_t end) const {
    return query_error(code::kQuerySyntax, std::move(message), text_,
                       SourceSpan{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
  }

  Status skip_space_and_comments() {
    while (at_ < text_.size()) {
      const CodePoint c = code_point(at_);
      if (is_space(c.value) || (at_ == 0 && c.value == kByteOrderMark)) {
        at_ += c.length;
      } else if (c.value == '/' && byte_at(at_ + 1) == '/') {
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
      } else if (c.value == '/' && byte_at(at_ + 1) == '*') {
        const std::size_t close = text_.find("*/", at_ + 2);
        if (close == std::string_view::npos) return error("unterminated comment", at_, at_ + 2);
        at_ = close + 2;
      } else {
        break;
      }
    }
    return Status::ok();
  }

  Status read_token(Token& token) {
    const CodePoint c = code_point(at_);
    // Names cannot start with a digit, so these tests do not overlap; a dot followed by a digit
    // makes a float, so ".5" is a number while ".x" is a dot.
    if (is_name_start(c.value)) return read_name(token);
    if (is_digit(c.value) || (c.value == '.' && is_digit(static_cast<unsigned char>(byte_at(at_ + 1))))) {
      return read_number(token);
    }
    const char next = byte_at(at_ + 1);
    const auto single = [&](TokenKind kind) {
      token.kind = kind;
      at_ += 1;
      return Status::ok();
    };
    const auto pair = [&](TokenKind kind) {
      token.kind = kind;
      at_ += 2;
      return Status::ok();
    };
    switch (c.value) {
      case '\'':
      case '"':
        return read_string(token);
      case '`':
        // The token is marked quoted so that is_keyword never takes a back-quoted word as a
        // keyword.
        token.quoted = true;
        token.kind = TokenKind::kName;
        return read_quoted_name(token.value);
      case '$':
        return read_parameter(token);
      case '(': return single(TokenKind::kLeftParen);
      case ')': return single(TokenKind::kRightParen);
      case '[': return single(TokenKind::kLeftBracket);
      case ']': return single(TokenKind::kRightBracket);
      case '{': return single(TokenKind::kLeftBrace);
      case '}': return single(TokenKind::kRightBrace);
      case ',': return single(TokenKind::kComma);
      case ':': return single(TokenKind::kColon);
      case ';': return single(TokenKind::kSemicolon);
      case '|': return single(TokenKind::kPipe);
      case '+': return single(TokenKind::kPlus);
      case '*': return single(TokenKind::kStar);
      case '/': return single(TokenKind::kSlash);
      case '%': return single(TokenKind::kPercent);
      case '=': return single(TokenKind::kEqual);
      case '.': return next == '.' ? pair(TokenKind::kDotDot) : single(TokenKind::kDot);
      case '-':
        // Two-byte forms are taken greedily, so "-->" reads as "--" then ">", and "<-->" reads as
        // "<-" then "->".
        if (next == '>') return pair(TokenKind::kArrowRight);
        if (next == '-') return pair(TokenKind::kDoubleMinus);
        return single(TokenKind::kMinus);
      case '<':
        if (next == '=') return pair(TokenKind::kLessEqual);
        if (next == '>') return pair(TokenKind::kNotEqual);
        if (next == '-') return pair(TokenKind::kArrowLeft);
        return single(TokenKind::kLess);
      case '>': return next == '=' ? pair(TokenKind::kGreaterEqual) : single(TokenKind::kGreater);
      case '!':
        if (next == '=') return pair(TokenKind::kNotEqual);
        break;
      default:
        break;
    }
    // The span covers the whole code point, so a multi-byte character such as an en dash is quoted
    // intact.
    return error("unexpected character " + quote_name(text_.substr(at_, c.length)), at_, at_ + c.length);
  }

  Status read_name(Token& token) {
    const std::size_t begin = at_;
    while (at_ < text_.size()) {
      const CodePoint c = code_point(at_);
      if (!is_name_part(c.value)) break;
      at_ += c.length;
    }
    token.kind = TokenKind::kName;
    token.value = std::string(text_.substr(begin, at_ - begin));
    return Status::ok();
  }

  // `name`, where a doubled back quote stands for one.
  Status read_quoted_name(std::string& out) {
    const std::size_t begin = at_;
    ++at_;
    while (true) {
      const std::size_t close = text_.find('`', at_);
      if (close == std::string_view::npos) return error("unterminated quoted name", begin, begin + 1);
      out.append(text_.substr(at_, close - at_));
      at_ = close + 1;
      // A back quote right after the closing one is an escaped back quote: "`x``y`" gives x`y, and
      // the search for the real close resumes past it.
      if (byte_at(at_) != '`') break;
      out += '`';
      ++at_;
    }
    // The check runs after unescaping, so "``" fails while "````" yields a single back quote.
    if (out.empty()) return error("empty quoted name", begin, at_);
    return Status::ok();
  }

  Status read_parameter(Token& token) {
    const std::size_t begin = at_;
    ++at_;
    token.kind = TokenKind::kParameter;
    // "$`odd name`" takes its name from the quoted reader, while the token's quoted flag stays
    // false.
    if (byte_at(at_) == '`') return read_quoted_name(token.value);
    // Unlike a plain name, a parameter name may start with a digit, so "$1" is the parameter "1".
    const std::size_t name_begin = at_;
    while (at_ < text_.size()) {
      const CodePoint c = code_point(at_);
      if (!is_name_part(c.value)) break;
      at_ += c.length;
    }
    // A "$" at the end of the text or before a space has no name.
    if (at_ == name_begin) return error("expected a parameter name after \"$\"", begin, begin + 1);
    token.value = std::string(text_.substr(name_begin, at_ - name_begin));
    return Status::ok();
  }

  // Decimal integers, and floats with a fraction (1.5, .5), an exponent (1e3, 2.5E-3) or both.
  // A fraction needs a digit after its point, so `1..3` is an integer, "..", an integer.
  Status read_number(Token& token) {
    const std::size_t begin = at_;
    bool is_float = false;
    while (is_digit(static_cast<unsigned char>(byte_at(at_)))) ++at_;
    if (byte_at(at_) == '.' && is_digit(static_cast<unsigned char>(byte_at(at_ + 1)))) {
      is_float = true;
      ++at_;
      while (is_digit(static_cast<unsigned char>(byte_at(at_)))) ++at_;
    }
    // The exponent is taken only when a digit follows the optional sign; otherwise at_ stays on
    // the 'e', which the check below then reports, as in "1e".
    if (byte_at(at_) == 'e' || byte_at(at_) == 'E') {
      std::size_t digits = at_ + 1;
      if (byte_at(digits) == '+' || byte_at(digits) == '-') ++digits;
      if (is_digit(static_cast<unsigned char>(byte_at(digits)))) {
        is_float = true;
        at_ = digits;
        while (is_digit(static_cast<unsigned char>(byte_at(at_)))) ++at_;
      }
    }
    // A name character right after a number fails over the whole name run instead of splitting it:
    // "12ab" is one error, and "1.5e+x" reports "1.5e" because '+' ends the run.
    if (at_ < text_.size() && is_name_part(code_point(at_).value)) {
      std::size_t end = at_;
      while (end < text_.size() && is_name_part(code_point(end).value)) end += code_point(end).length;
      return error("invalid number " + quote_name(text_.substr(begin, end - begin)), begin, end);
    }
    const std::string_view digits = text_.substr(begin, at_ - begin);
    if (is_float) {
      token.kind = TokenKind::kFloat;
      // from_chars reports a value such as 1e400 as out of range, and the end check also rejects
      // any partial parse of the digits.
      const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), token.number);
      if (failure != std::errc() || end != digits.data() + digits.size()) {
        return error("float literal out of range", begin, at_);
      }
      return Status::ok();
    }
    token.kind = TokenKind::kInteger;
    std::uint64_t value = 0;
    for (const char digit : digits) {
      const std::uint64_t d = static_cast<std::uint64_t>(digit - '0');
      // value * 10 + d stays within the limit exactly when value <= (limit - d) / 10 in integer
      // division, so nothing overflows. For the prefix 922337203685477580 with d = 8, the bound
      // equals the prefix and 9223372036854775808 passes; with d = 9 the bound is one less, so
      // 9223372036854775809 fails.
      if (value > (kIntegerMagnitudeLimit - d) / 10) return error("integer literal out of range", begin, at_);
      value = value * 10 + d;
    }
    token.integer = value;
    return Status::ok();
  }

  Status read_string(Token& token) {
    const std::size_t begin = at_;
    // Either quote kind opens a string and only the same kind closes it, so 'it"s' holds a double
    // quote.
    const char quote = text_[at_];
    ++at_;
    token.kind = TokenKind::kString;
    std::string& out = token.value;
    while (true) {
      if (at_ >= text_.size()) return error("unterminated string", begin, begin + 1);
      const char c = text_[at_];
      if (c == quote) {
        ++at_;
        return Status::ok();
      }
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      const std::size_t escape = at_;
      // A backslash as the last byte reports an unterminated string rather than an invalid escape.
      if (escape + 1 >= text_.size()) return error("unterminated string", begin, begin + 1);
      const char kind = text_[escape + 1];
      at_ += 2;
      switch (kind) {
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          VLM_ASSIGN(std::uint32_t unit, read_hex4(escape));
          // A low surrogate may only follow a high one.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return error("invalid escape: unpaired surrogate", escape, at_);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (byte_at(at_) != '\\' || byte_at(at_ + 1) != 'u') {
              return error("invalid escape: unpaired surrogate", escape, at_);
            }
            const std::size_t low_escape = at_;
            at_ += 2;
            VLM_ASSIGN(std::uint32_t low, read_hex4(low_escape));
            if (low < 0xDC00 || low > 0xDFFF) return error("invalid escape: unpaired surrogate", escape, at_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default: {
          // The span takes the whole code point after the backslash, so "\é" is quoted intact in
          // the message.
          const std::size_t end = escape + 1 + code_point(escape + 1).length;
          return error("invalid escape " + quote_name(text_.substr(escape, end - escape)) + " in string", escape,
                       end);
        }
      }
    }
  }

  // The four hex digits after a "\u" that starts at `escape`.
  Result<std::uint32_t> read_hex4(std::size_t escape) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(byte_at(at_));
      if (digit < 0) return error("invalid escape: \\u needs four hex digits", escape, at_);
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) {
  // The length is checked first and in bytes, so an over-long text fails with the limit code
  // before it is validated or lexed.
  if (text.size() > kMaxQueryTextBytes) {
    return make_error(code::kQueryLimit, "query text is too long: " + std::to_string(text.size()) +
                                             " bytes, at most " + std::to_string(kMaxQueryTextBytes));
  }
  // The length of the valid prefix is the offset of the first bad byte, which the one-byte span
  // points at.
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) {
    const auto at = static_cast<std::uint32_t>(valid);
    return query_error(code::kQuerySyntax, "invalid UTF-8", text, SourceSpan{at, at + 1});
  }
  return Lexer(text).run();
}

bool is_keyword(const Token& token, std::string_view keyword) {
  return token.kind == TokenKind::kName && !token.quoted && equals_upper(token.value, keyword);
}

bool is_reserved_word(std::string_view name) {
  for (const std::string_view word : kReservedWords) {
    if (equals_upper(name, word)) return true;
  }
  return false;
}

bool is_plain_name(std::string_view name) {
  // The name validates itself, since it does not come through tokenize; reserved words still count
  // as plain names, because only the character rules apply.
  if (name.empty() || !is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint c = static_cast<unsigned char>(name[i]) < 0x80
                            ? CodePoint{static_cast<unsigned char>(name[i]), 1}
                            : decode_utf8_at(name, i);
    // The first code point must start a name and each later one must continue it, the same rules
    // read_name applies, so "1a" and "a-b" fail.
    if (i == 0 ? !is_name_start(c.value) : !is_name_part(c.value)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace velmora::query
