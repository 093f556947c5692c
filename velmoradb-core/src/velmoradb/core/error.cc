#include "velmoradb/core/error.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "velmoradb/core/non_printable.h"
#include "velmoradb/core/utf8.h"

namespace velmora {
namespace {

// Characters Python would not print (controls, format characters, private use, unassigned code
// points, separators but the space) are shown escaped: they would vanish or mislead in a message.
bool is_non_printable(std::uint32_t code_point) {
  const auto starts_after = [](std::uint32_t value, const CodePointRange& range) { return value < range.first; };
  const auto* next = std::upper_bound(std::begin(kNonPrintableRanges), std::end(kNonPrintableRanges), code_point,
                                      starts_after);
  return next != std::begin(kNonPrintableRanges) && code_point <= std::prev(next)->last;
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
    const CodePoint code_point = decode_utf8_at(text, i);
    // A byte that starts no well-formed sequence goes out as it is.
    if (code_point.length == 0) {
      out += static_cast<char>(c);
      continue;
    }
    if (is_non_printable(code_point.value)) {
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
