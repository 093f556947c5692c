// The parser of the query language: text in, syntax tree out.
//
// Keywords are case-insensitive; whitespace, line breaks and comments (`// ...` to the end of
// the line, `/* ... */`) may stand wherever whitespace may. Errors are WN-2002 (syntax, with
// line, column and the text at fault), WN-2003 (a clause this engine does not run: CREATE,
// MERGE, SET, DELETE, REMOVE, WITH, UNWIND, UNION, CALL, named in the message) and
// WN-2004 (nesting deeper than kMaxParseDepth). No text makes the parser crash, hang or
// recurse without bound.
#pragma once

#include <string_view>

#include "velmoradb/core/error.h"
#include "velmoradb/query/ast.h"

namespace velmora::query {

Result<Query> parse_query(std::string_view text);

}  // namespace velmora::query
