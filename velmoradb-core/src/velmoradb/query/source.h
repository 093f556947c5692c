// Positions in a query text and the errors that point at them. Every error of the query front
// end (parser, binder, planner) names the line and column it concerns and shows that line with
// a caret under the place at fault:
//
//   WN-2002: expected ")" at line 2, column 14
//     MATCH (p:Person RETURN p.name
//                     ^
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmoradb/core/error.h"
#include "velmoradb/query/ast.h"

namespace velmora::query {

// 1-based line and column of a byte offset; columns count characters (code points), a tab is
// one character, and "\r\n", "\n" and "\r" each end a line.
struct LineColumn {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

LineColumn locate(std::string_view text, std::uint32_t offset);

// "{message} at line L, column C", then the line holding `span.begin` and a caret line. The
// shown line is cut to a bounded width around the column (with "..." where cut) and its
// control characters are shown as spaces, so any text gives a readable message.
VelmoraError query_error(const char* error_code, std::string message, std::string_view text, SourceSpan span);

}  // namespace velmora::query
