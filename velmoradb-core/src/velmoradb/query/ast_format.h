// The canonical text of a syntax tree: query text that parses back to the same tree, with every
// operator node in parentheses so that the grouping the parser chose shows.
//
//   MATCH (p:Person {name: 'Ann'})-[k:knows*1..3]->(q) WHERE ((q.age > 30) AND (NOT (q.x IS NULL)))
//   RETURN q.name AS name ORDER BY q.name DESC LIMIT 10
//
// Names are back-quoted where they would not lex as one plain name or are reserved words;
// strings are single-quoted with escapes. The tests compare trees through it, and the fuzz
// target checks that it parses back to itself.
#pragma once

#include <string>

#include "velmoradb/query/ast.h"

namespace velmora::query {

std::string format_query(const Query& query);
std::string format_expression(const Expression& expression);
std::string format_pattern(const PathPattern& pattern);

}  // namespace velmora::query
