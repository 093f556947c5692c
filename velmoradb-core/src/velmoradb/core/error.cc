#include "velmoradb/core/error.h"

#include <cstring>

namespace velmora {
namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters that are not printable although they are no control characters: format
// characters, separators other than the ASCII space, private-use characters and
// noncharacters. They would vanish or mislead in a message, so they are shown escaped.
constexpr CodePointRange kNonPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_non_printable(std::uint32_t code_point) {
  if ((code_point & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const CodePointRange& range : kNonPrintable) {
    if (code_point >= range.first && code_point <= range.last) return true;
  }
  return false;
}

// The code point of the UTF-8 sequence of `length` bytes at `bytes`, which is known valid.
std::uint32_t decode_utf8(const unsigned char* bytes, std::size_t length) {
  std::uint32_t code_point = length == 2 ? (bytes[0] & 0x1F) : length == 3 ? (bytes[0] & 0x0F) : (bytes[0] & 0x07);
  for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (bytes[k] & 0x3F);
  return code_point;
}

// The length of the well-formed UTF-8 sequence at `i` that starts with a lead byte, or 0.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  const std::uint32_t code_point = decode_utf8(reinterpret_cast<const unsigned char*>(text.data() + i), length);
  const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

VelmoraError io_error(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return make_error(code::kIo, std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

std::string quote_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [](std::string& out, std::uint32_t code_point) {
    out += "\\u{";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[code_point & 0xF]);
      code_point >>= 4;
    } while (code_point != 0);
    out += digits;
    out += '}';
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      hex_escape(out, c);
      continue;
    }
    const std::size_t length = c < 0x80 ? 0 : utf8_length_at(text, i);
    if (length == 0) {
      out += static_cast<char>(c);
      continue;
    }
    const std::uint32_t code_point = decode_utf8(reinterpret_cast<const unsigned char*>(text.data() + i), length);
    // C1 control characters (U+0080 to U+009F) are not printable either.
    if (code_point <= 0x9F || is_non_printable(code_point)) {
      hex_escape(out, code_point);
    } else {
      out.append(text.substr(i, length));
    }
    i += length - 1;
  }
  out += '"';
  return out;
}

VelmoraError io_error_text(std::string text) { return make_error(code::kIo, std::move(text)); }

}  // namespace velmora
