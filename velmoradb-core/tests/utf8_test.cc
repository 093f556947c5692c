#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

struct SequenceCase {
  const char* name;
  std::string_view bytes;
  std::size_t length;   // of the sequence at offset 0; 0 when none is well formed
  std::uint32_t value;  // its code point
};

// The edges of each lead byte's range of second bytes, and sequences cut short.
const SequenceCase kSequences[] = {
    {"ascii", "A", 1, 0x41},
    {"nul", std::string_view("\0", 1), 1, 0},
    {"two bytes", "\xC2\x80", 2, 0x80},
    {"last of two bytes", "\xDF\xBF", 2, 0x7FF},
    {"overlong two bytes", "\xC1\xBF", 0, 0},
    {"first of three bytes", "\xE0\xA0\x80", 3, 0x800},
    {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
    {"before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
    {"first surrogate", "\xED\xA0\x80", 0, 0},
    {"last surrogate", "\xED\xBF\xBF", 0, 0},
    {"after the surrogates", "\xEE\x80\x80", 3, 0xE000},
    {"first of four bytes", "\xF0\x90\x80\x80", 4, 0x10000},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
    {"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    {"past the last code point", "\xF4\x90\x80\x80", 0, 0},
    {"lead byte past F4", "\xF5\x80\x80\x80", 0, 0},
    {"lone continuation byte", "\x80", 0, 0},
    {"third byte not a continuation", "\xE2\x82\x41", 0, 0},
    {"fourth byte not a continuation", "\xF0\x9F\x98\xC0", 0, 0},
    {"cut short after the lead", "\xE2", 0, 0},
    {"cut short before the last byte", "\xF0\x9F\x98", 0, 0},
};

TEST(Utf8, SequenceLengthsAndCodePoints) {
  for (const SequenceCase& c : kSequences) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << c.name;
    const CodePoint decoded = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(decoded.length, c.length) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(decoded.value, c.value) << c.name;
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size()) << c.name;
  }
}

TEST(Utf8, SequencesAreReadWhereTheyStart) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
  EXPECT_EQ(decode_utf8_at(text, 1).value, 0xE9u);
  EXPECT_EQ(decode_utf8_at(text, 3).value, 0x20ACu);
  EXPECT_EQ(decode_utf8_at(text, 6).value, 0x1F600u);
  // Inside a sequence no sequence starts.
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);
  EXPECT_EQ(utf8_sequence_length(text, 8), 0u);
  // A sequence that runs past the end of the view is cut short, whatever follows in memory.
  EXPECT_EQ(utf8_sequence_length(text.substr(0, 9), 6), 0u);
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedSequence) {
  EXPECT_EQ(valid_utf8_prefix(""), 0u);
  EXPECT_EQ(valid_utf8_prefix("plain ascii"), 11u);
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9" "cd"), 6u);
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xFF" "cd"), 4u);
  EXPECT_EQ(valid_utf8_prefix("ab\xED\xA0\x80"), 2u);
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);  // cut short at the end
}

struct LossyCase {
  const char* name;
  std::string_view bytes;
  std::string_view text;  // with U+FFFD written as "?" below
};

// One replacement per maximal subpart: a lead byte and the continuation bytes that could still
// have completed it, the same count as Python's bytes.decode("utf-8", "replace").
const LossyCase kLossy[] = {
    {"empty", "", ""},
    {"well formed", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"byte that never leads", "a\xFF" "b", "a?b"},
    {"lone continuation bytes", "a\x80\x80" "b", "a??b"},
    {"cut short by the end", "a\xE2\x82", "a?"},
    {"four bytes cut short", "\xF0\x9F\x98" "b", "?b"},
    {"cut short by the next lead", "\xE2\x82\xC3\xA9", "?\xC3\xA9"},
    {"overlong two bytes", "\xC0\x80", "??"},
    {"overlong three bytes", "\xE0\x80\x80x", "???x"},
    {"surrogate", "\xED\xA0\x80", "???"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
    {"lead byte past F4", "\xF5\x80\x80\x80", "????"},
    {"valid second byte, bad third", "\xF0\x9F\x41", "?A"},
};

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  for (const LossyCase& c : kLossy) {
    std::string expected;
    for (const char byte : c.text) expected += byte == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, byte);
    EXPECT_EQ(utf8_lossy(c.bytes), expected) << c.name;
  }
  // Whatever comes in, what comes out is well formed.
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(every_byte)));
}

}  // namespace
}  // namespace velmora
