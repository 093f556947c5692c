#include "velmoradb/core/utf8.h"

namespace velmora {

namespace {

// What a lead byte asks of the bytes after it: how many there are in all, and the bounds of the
// second one, which rule out overlong forms, surrogates and values past U+10FFFF.
struct LeadByte {
  std::size_t length = 0;  // 0: not a lead byte
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

LeadByte lead_byte(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// How many bytes from `i` on could still begin a well-formed sequence: the whole sequence when
// it is well formed, else its maximal subpart (at least one byte), which ill-formed text gives
// up to one U+FFFD as Unicode recommends and Python's "replace" decoder does.
std::size_t well_formed_run(std::string_view bytes, std::size_t i, const LeadByte& lead) {
  std::size_t taken = 1;
  while (taken < lead.length && i + taken < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[i + taken]);
    const unsigned char low = taken == 1 ? lead.second_low : 0x80;
    const unsigned char high = taken == 1 ? lead.second_high : 0xBF;
    if (next < low || next > high) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const LeadByte lead = lead_byte(static_cast<unsigned char>(bytes[i]));
  if (lead.length == 0) return 0;
  return well_formed_run(bytes, i, lead) == lead.length ? lead.length : 0;
}

CodePoint decode_utf8_at(std::string_view bytes, std::size_t i) {
  const std::size_t length = utf8_sequence_length(bytes, i);
  if (length == 0) return {};
  const auto lead = static_cast<unsigned char>(bytes[i]);
  constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = lead & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
  return {value, length};
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs, the common case, skip the sequence decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return i;
    i += length;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const LeadByte lead = lead_byte(static_cast<unsigned char>(bytes[i]));
    const std::size_t run = lead.length == 0 ? 1 : well_formed_run(bytes, i, lead);
    if (run == lead.length) {
      text.append(bytes.substr(i, run));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += run;
  }
  return text;
}

}  // namespace velmora
