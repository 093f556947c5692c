/*
 * Tests the parser module's helpers. parser_error builds an error with a code, a span and a hint,
 * and the default class prefix has a fixed shape. Trimming applied to byte strings that are not
 * valid UTF-8 is checked too. Parsing and plan lowering treat such bytes differently: the parser
 * keeps them in names as they are, while lowering to JSON refuses them with one code and message
 * prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmoradb/core/parser.h"

namespace velmora {
namespace {

TEST(ParserError, CarriesCodeSpanAndHint) {
  // The span is appended to the message as "start..end", and the error carries a hint.
  const VelmoraError error = parser_error("expected MATCH", 0, 5);
  EXPECT_STREQ(error.code, "WN-2001");
  EXPECT_EQ(error.message, "expected MATCH at 0..5");
  ASSERT_TRUE(error.hint.has_value());
  EXPECT_EQ(*error.hint, "check the token near the highlighted span against the Wend grammar");
}

TEST(DefaultClassIriPrefix, IsNineteenCharactersEndingInSlash) {
  // Only the length and the trailing slash are pinned; the prefix's text is left to the header.
  EXPECT_EQ(kDefaultClassIriPrefix.size(), 19u);
  EXPECT_EQ(kDefaultClassIriPrefix.back(), '/');
}

// Byte strings Python cannot hand over (its text is always valid UTF-8).
TEST(Trim, StopsAtBytesThatAreNotWhiteSpace) {
  // Only whole white-space sequences are trimmed from each end; any byte that does not complete
  // one stops trimming, so stray or cut-short bytes stay.
  EXPECT_EQ(trim_unicode_whitespace("\xC2 x \x85"), "\xC2 x \x85");
  // A complete leading sequence is removed while the cut-short trailing one is kept.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xE3\x80"), "x\xE3\x80");
  EXPECT_EQ(trim_unicode_whitespace("\x80\x80 x"), "\x80\x80 x");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B x"), "\xE2\x80\x8B x");  // U+200B is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80"), "\xE2\x80");
  // Built with an explicit length so the leading NUL is part of the string; NUL is not trimmed.
  EXPECT_EQ(trim_unicode_whitespace(std::string("\0 x", 3)), std::string("\0 x", 3));
}

TEST(Parse, AcceptsInvalidUtf8InNames) {
  // Parsing accepts arbitrary bytes in the class and property names and keeps them unchanged.
  Result<ParsedQuery> parsed = parse_wend_subset("MATCH (m:\xFF\xFE) RETURN m.\xC0");
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(parsed.value().class_name, "\xFF\xFE");
}

TEST(Lower, InvalidUtf8FailsToSerialize) {
  // Each text puts ill-formed bytes in the class name or the property name.
  const std::string_view texts[] = {"MATCH (m:\xFF) RETURN m", "MATCH (m:M) RETURN m.\xC0\x80",
                                    "MATCH (m:\xED\xA0\x80) RETURN m"};
  for (const std::string_view text : texts) {
    Result<std::string> plan = lower_wend_plan_json(text, std::nullopt);
    ASSERT_FALSE(plan.is_ok()) << text;
    EXPECT_STREQ(plan.error().code, "VLM-6020");
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(plan.error().message.rfind("failed to serialize lowered native plan: ", 0), 0u);
    EXPECT_FALSE(plan.error().hint.has_value());
  }
  // Ill-formed bytes in the class prefix fail the same way as those in the query.
  Result<std::string> prefixed = lower_wend_plan_json("MATCH (m:M) RETURN m", std::string_view("\xF5:"));
  ASSERT_FALSE(prefixed.is_ok());
  EXPECT_STREQ(prefixed.error().code, "VLM-6020");
}

TEST(Lower, PassesValidMultiByteCharactersThrough) {
  // The prefix "p:" is joined to the local name to form class_iri.
  Result<std::string> plan = lower_wend_plan_json("MATCH (m:\xF0\x9F\x98\x80\xE2\x82\xAC) RETURN m", "p:");
  ASSERT_TRUE(plan.is_ok());
  // Keys in the JSON come out in sorted order at every level.
  EXPECT_EQ(plan.value(),
            "{\"columns\":[\"m\"],\"input\":{\"class_iri\":\"p:\xF0\x9F\x98\x80\xE2\x82\xAC\","
            "\"local_name\":\"\xF0\x9F\x98\x80\xE2\x82\xAC\",\"op\":\"node_scan\",\"snapshot_lsn\":null},"
            "\"op\":\"project\"}");
}

}  // namespace
}  // namespace velmora
