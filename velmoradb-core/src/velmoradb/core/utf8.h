// UTF-8: the one validator and decoder of the engine. Well-formed means what Unicode says
// (no overlong forms, no surrogates, nothing above U+10FFFF).
//
//   utf8_sequence_length   length of the well-formed sequence at a position, or 0
//   decode_utf8_at         code point and length of that sequence
//   valid_utf8_prefix      bytes up to the first ill-formed sequence
//   is_valid_utf8          the whole text is well formed
//   utf8_lossy             each maximal ill-formed subpart replaced by U+FFFD
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The length (1 to 4) of the well-formed sequence that starts at `i`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 0;  // 0: no well-formed sequence starts there
};

CodePoint decode_utf8_at(std::string_view bytes, std::size_t i);

std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// Ill-formed text with one U+FFFD for each maximal subpart (a lead byte and the continuation
// bytes that could still have completed it), as Unicode recommends and Python's "replace"
// decoder does: "\xE0\x80\x80" gives three, "\xE2\x82" one.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora
