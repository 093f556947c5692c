/*
 * Builds I/O error values from errno or from text, and renders a name as double-quoted text in
 * which quotes, backslashes and control characters are escaped.
 */
#include "error.h"

#include <cstring>

namespace velmora {

VelmoraError io_error(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // Example: errno 2 gives the system's text followed by " (os error 2)".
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
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F) are not printable either.
      hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Every other byte, including the rest of a multi-byte UTF-8 sequence, is copied as it is.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

VelmoraError io_error_text(std::string text) { return make_error(code::kIo, std::move(text)); }

}  // namespace velmora
