// The lexer on its own: which tokens a text makes, with their spans and values.
#include "velmoradb/query/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::query {
namespace {

// The tokens of a text as "kind:text" words (kEnd left out), or the error message.
std::string lex(std::string_view text) {
  // Lexes the text and renders the result as one string, so each table case is a single equality.
  Result<std::vector<Token>> tokens = tokenize(text);
  if (!tokens.is_ok()) {
    const std::string& message = tokens.error().message;
    // Cuts the message at " at line" when that is present, so the cases hold only the message text
    // before it.
    return "error: " + message.substr(0, message.find(" at line"));
  }
  std::string out;
  for (const Token& token : tokens.value()) {
    // Stopping at kEnd is why the empty text renders as "".
    if (token.kind == TokenKind::kEnd) break;
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case TokenKind::kName: out += (token.quoted ? "quoted:" : "name:") + token.value; break;
      case TokenKind::kInteger: out += "int:" + std::to_string(token.integer); break;
      // std::to_string prints six decimals, hence "float:1.500000" in the cases.
      case TokenKind::kFloat: out += "float:" + std::to_string(token.number); break;
      case TokenKind::kString: out += "string:" + token.value; break;
      case TokenKind::kParameter: out += "param:" + token.value; break;
      // Punctuation is printed as written, through its span, so "<>" and "!=" stay apart although
      // both are kNotEqual.
      default: out += token_text(text, token);
    }
  }
  return out;
}

struct LexCase {
  const char* text;
  const char* tokens;
};

const LexCase kCases[] = {
    {"MATCH (p:Person)", "name:MATCH ( name:p : name:Person )"},
    {"( ) [ ] { } , : ; . .. | -> <- - -- + * / % = <> != < <= > >=",
     "( ) [ ] { } , : ; . .. | -> <- - -- + * / % = <> != < <= > >="},
    // arrows come apart the way the pattern grammar reads them
    {"-->", "-- >"},
    {"<--", "<- -"},
    {"<-->", "<- ->"},
    {"-[r]->", "- [ name:r ] ->"},
    {"a<=-1", "name:a <= - int:1"},
    // numbers: a fraction needs a digit after its point
    {"0 42 007 9223372036854775807 9223372036854775808",
     "int:0 int:42 int:7 int:9223372036854775807 int:9223372036854775808"},
    {"1.5 .5 1e3 1E-3 2.5e+2", "float:1.500000 float:0.500000 float:1000.000000 float:0.001000 float:250.000000"},
    {"*1..3 *..3 *2.. 1.x", "* int:1 .. int:3 * .. int:3 * int:2 .. int:1 . name:x"},
    // names, quoted names and parameters
    {"_a1 b_2 Z\u00f6e \u540d\u524d", "name:_a1 name:b_2 name:Z\u00f6e name:\u540d\u524d"},
    {"`a b` `x``y` `MATCH`", "quoted:a b quoted:x`y quoted:MATCH"},
    {"$p $1 $_x $`odd name` $match", "param:p param:1 param:_x param:odd name param:match"},
    // strings and their escapes
    {"'a' \"b\" '' 'it\"s' \"it's\"", "string:a string:b string: string:it\"s string:it's"},
    {"'\\\\ \\' \\\" \\n\\t\\r\\b\\f'", "string:\\ ' \" \n\t\r\b\f"},
    {"'\\u0041\\u00e9\\u20AC\\uD83D\\uDE00'", "string:A\u00e9\u20ac\U0001F600"},
    {"'line\nbreak'", "string:line\nbreak"},
    // white space and comments
    {" \t\r\n\f\v\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x", "name:x"},
    {"a// comment\rb/* block\n * / */c/**/d//", "name:a name:b name:c name:d"},
    {"\xef\xbb\xbfx", "name:x"},
    {"", ""},
    // errors
    {"a ! b", "error: unexpected character \"!\""},
    {"a # b", "error: unexpected character \"#\""},
    {"x \u2013 y", "error: unexpected character \"\u2013\""},
    {"a\xef\xbb\xbf", "error: unexpected character \"\\u{feff}\""},
    {"'abc", "error: unterminated string"},
    {"'abc\\", "error: unterminated string"},
    {"'\\x'", "error: invalid escape \"\\\\x\" in string"},
    {"'\\\u00e9'", "error: invalid escape \"\\\\\u00e9\" in string"},
    {"'\\u00G0'", "error: invalid escape: \\u needs four hex digits"},
    {"'\\uDE00'", "error: invalid escape: unpaired surrogate"},
    {"'\\uD83D\\u0041'", "error: invalid escape: unpaired surrogate"},
    {"/* never closed", "error: unterminated comment"},
    {"`never closed", "error: unterminated quoted name"},
    {"``", "error: empty quoted name"},
    {"$", "error: expected a parameter name after \"$\""},
    {"12ab", "error: invalid number \"12ab\""},
    {"1e", "error: invalid number \"1e\""},
    {"1.5e+x", "error: invalid number \"1.5e\""},
    {"18446744073709551616", "error: integer literal out of range"},
    {"9223372036854775809", "error: integer literal out of range"},
    {"1e400", "error: float literal out of range"},
    {"'\xc3'", "error: invalid UTF-8"},
    {"\xed\xa0\x80", "error: invalid UTF-8"},
};

TEST(LexerTest, TokensOfEachKind) {
  // The text is streamed on failure, so a failing case names itself.
  for (const LexCase& c : kCases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(LexerTest, SpansAreByteOffsets) {
  // U+00A0 and é each take two bytes, so the offsets differ from character counts; the line
  // comment and the white space make no tokens.
  const std::string_view text = "MATCH\u00a0(n {k: '\u00e9'})  // x\n  RETURN $p";
  Result<std::vector<Token>> tokens = tokenize(text);
  ASSERT_TRUE(tokens.is_ok());
  // The last entry is the kEnd token's empty text.
  const std::vector<std::string_view> expected = {"MATCH", "(", "n",      "{",  "k", ":",
                                                  "'\u00e9'", "}", ")", "RETURN", "$p", ""};
  ASSERT_EQ(tokens.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(token_text(text, tokens.value()[i]), expected[i]);
  EXPECT_EQ(tokens.value()[1].span.begin, 7u);  // after the two bytes of U+00A0
  EXPECT_EQ(tokens.value().back().kind, TokenKind::kEnd);
  // The kEnd token begins at the text's byte length.
  EXPECT_EQ(tokens.value().back().span.begin, text.size());
}

TEST(LexerTest, KeywordsIgnoreLetterCaseButNotQuotes) {
  // "matches" begins with the keyword yet does not equal it, and the back-quoted form is never a
  // keyword.
  Result<std::vector<Token>> tokens = tokenize("match MaTcH `MATCH` matches");
  ASSERT_TRUE(tokens.is_ok());
  EXPECT_TRUE(is_keyword(tokens.value()[0], "MATCH"));
  EXPECT_TRUE(is_keyword(tokens.value()[1], "MATCH"));
  EXPECT_FALSE(is_keyword(tokens.value()[2], "MATCH"));
  EXPECT_FALSE(is_keyword(tokens.value()[3], "MATCH"));
}

TEST(LexerTest, PlainNamesAreTheOnesThatLexAsOneName) {
  for (const char* name : {"a", "_", "a_1", "Z\u00f6e", "\u540d"}) EXPECT_TRUE(is_plain_name(name)) << name;
  // "\xff" fails as invalid UTF-8, and "x" followed by an en dash fails because the dash is
  // punctuation, not a name part.
  for (const char* name : {"", "1a", "a b", "a-b", "a`", "x\u2013", "\xff"}) EXPECT_FALSE(is_plain_name(name)) << name;
  EXPECT_TRUE(is_reserved_word("return"));
  EXPECT_TRUE(is_reserved_word("Detach"));
  EXPECT_FALSE(is_reserved_word("count"));
  EXPECT_FALSE(is_reserved_word("shortest"));
}

TEST(LexerTest, TextPastTheBoundIsRefusedBeforeLexing) {
  // A text of spaces one byte past the bound is refused with the limit code even though it would
  // lex to nothing, while a text of exactly the bound still passes.
  const std::string text(kMaxQueryTextBytes + 1, ' ');
  Result<std::vector<Token>> tokens = tokenize(text);
  ASSERT_FALSE(tokens.is_ok());
  EXPECT_STREQ(tokens.error().code, "WN-4001");
  EXPECT_TRUE(tokenize(std::string(kMaxQueryTextBytes, ' ')).is_ok());
}

}  // namespace
}  // namespace velmora::query
