#include "velmoradb/core/error.h"

#include <cstring>

#include "velmoradb/core/utf8.h"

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
    const CodePoint code_point = c < 0x80 ? CodePoint{} : decode_utf8_at(text, i);
    if (code_point.length == 0) {
      out += static_cast<char>(c);
      continue;
    }
    // C1 control characters (U+0080 to U+009F) are not printable either.
    if (code_point.value <= 0x9F || is_non_printable(code_point.value)) {
      hex_escape(out, code_point.value);
    } else {
      out.append(text.substr(i, code_point.length));
    }
    i += code_point.length - 1;
  }
  out += '"';
  return out;
}

VelmoraError io_error_text(std::string text) { return make_error(code::kIo, std::move(text)); }

}  // namespace velmora
