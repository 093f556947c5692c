/*
 * Converts a byte offset in query text to a line and column, and builds query errors that show the
 * line with a caret under that place. locate walks the bytes up to the offset, counting line ends
 * and the lead bytes of code points. query_error calls locate, then scans outward from the same
 * clamped offset to find the line's bounds. It splits that line into one string per code point, so
 * the caret column indexes that list directly, and it cuts the shown line to a window of
 * kExcerptWidth characters around the caret.
 */
#include "velmoradb/query/source.h"

#include <algorithm>

namespace velmora::query {
namespace {

// The widest excerpt of a line shown under an error, in characters.
constexpr std::uint32_t kExcerptWidth = 100;

// A UTF-8 continuation byte has the top bits 10; skipping it lets the column count code points
// rather than bytes.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

LineColumn locate(std::string_view text, std::uint32_t offset) {
  LineColumn position;
  // Offsets past the end are clamped, so they locate the end of the text rather than reading
  // beyond it.
  const std::size_t end = std::min<std::size_t>(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++position.line;
      position.column = 1;
    } else if (c == '\r') {
      // the "\r" of "\r\n": the "\n" ends the line
    } else if (!is_continuation(static_cast<unsigned char>(c))) {
      ++position.column;
    }
  }
  return position;
}

VelmoraError query_error(const char* error_code, std::string message, std::string_view text, SourceSpan span) {
  // The same clamp that locate applies, so the scans below start inside the text.
  const std::uint32_t offset = std::min<std::uint32_t>(span.begin, static_cast<std::uint32_t>(text.size()));
  const LineColumn where = locate(text, offset);
  message += " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column);

  // The line holding the offset, as characters.
  std::size_t line_begin = offset;
  while (line_begin > 0 && text[line_begin - 1] != '\n' && text[line_begin - 1] != '\r') --line_begin;
  std::size_t line_end = offset;
  while (line_end < text.size() && text[line_end] != '\n' && text[line_end] != '\r') ++line_end;
  // Each element holds the bytes of one code point, so element column-1 lies under the caret.
  std::vector<std::string> characters;
  for (std::size_t i = line_begin; i < line_end;) {
    std::size_t next = i + 1;
    while (next < line_end && is_continuation(static_cast<unsigned char>(text[next]))) ++next;
    std::string character(text.substr(i, next - i));
    const unsigned char first = static_cast<unsigned char>(character[0]);
    // assign(1, ' '), not = " ", which GCC 12 at -O3 reports as an overlapping copy (-Wrestrict)
    if (first < 0x20 || first == 0x7F || (first >= 0x80 && first < 0xC2) || first > 0xF4) character.assign(1, ' ');
    characters.push_back(std::move(character));
    i = next;
  }
  std::uint32_t caret = where.column - 1;
  std::size_t first_shown = 0;
  // The window starts half its width before the caret once the caret is past that point. For caret
  // 120, the shown characters are 70 to 169.
  if (caret > kExcerptWidth / 2) first_shown = caret - kExcerptWidth / 2;
  const std::size_t last_shown = std::min(characters.size(), first_shown + kExcerptWidth);
  std::string excerpt = first_shown > 0 ? "..." : "";
  for (std::size_t i = first_shown; i < last_shown; ++i) excerpt += characters[i];
  if (last_shown < characters.size()) excerpt += "...";
  // The leading "..." shifts the caret by three. For caret 120 and first_shown 70, the caret is
  // printed after 53 spaces.
  const std::size_t caret_column = caret - first_shown + (first_shown > 0 ? 3 : 0);
  message += "\n  " + excerpt + "\n  " + std::string(caret_column, ' ') + "^";
  return make_error(error_code, std::move(message));
}

}  // namespace velmora::query
