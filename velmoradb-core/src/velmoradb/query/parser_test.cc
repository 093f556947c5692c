// The parser against tables of texts: each text's tree in its canonical form (every operator
// node in parentheses), the spans the binder will point at, errors with their code, line and
// column, and nesting far past the bound.
#include "velmoradb/query/parser.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "velmoradb/query/ast_format.h"
#include "velmoradb/query/lexer.h"

namespace velmora::query {
namespace {

// Checks parse_query against tables of query texts. ReadsEachFormOfTheLanguage and
// CanonicalTextParsesBackToItself compare the formatted tree of each text in kTrees. A third test
// spreads every token of those texts apart with line breaks and comments and expects the same
// tree. canonical turns either outcome into one string, the formatted tree or "error CODE:
// message", so a failed parse shows its message in the comparison instead of stopping the run.
// Other tests check the source spans, the fields the canonical form hides, each error's code, line
// and column from kErrors, the caret display, and kMaxParseDepth from both sides.
std::string canonical(std::string_view text) {
  Result<Query> query = parse_query(text);
  // code is a C string and message a std::string, so the chain starts from std::string("error ")
  // to make each + a concatenation rather than pointer arithmetic.
  if (!query.is_ok()) return std::string("error ") + query.error().code + ": " + query.error().message;
  return format_query(query.value());
}

// One row of kTrees: a query text and the exact string format_query must give for its tree.
struct TreeCase {
  const char* text;
  const char* tree;
};

// The expected forms show what parsing normalizes: keywords in upper case, `-->` as `-[]->` and
// `<-->` as the undirected `-[]-`, `*3` as `*3..3`, a CALL with no arguments as `({})`, `!=` as
// `<>`, ASC and ASCENDING dropped, DESCENDING as DESC, floats in one form (`1e3` as `1000.0`, `.5`
// as `0.5`), `$1` in backticks, and reserved words used as names, such as `Match`, `IN` or
// `order`, in backticks while `count` and `exists` stay bare. Each operator node gets its own
// parentheses, so precedence shows in the text.
const TreeCase kTrees[] = {
    // patterns
    {"MATCH (p:Person) RETURN p.name", "MATCH (p:Person) RETURN p.name"},
    // procedure calls
    {"call pagerank({edges: ['knows', 'likes'], damping: 0.85, seeds: $s}) yield node as p, score where score > 0.1 "
     "MATCH (p)-[:knows]->(f) RETURN f",
     "CALL pagerank({edges: ['knows', 'likes'], damping: 0.85, seeds: $s}) YIELD node AS p, score WHERE (score > 0.1) "
     "MATCH (p)-[:knows]->(f) RETURN f"},
    {"CALL wcc() YIELD component RETURN component", "CALL wcc({}) YIELD component RETURN component"},
    // pipelines
    {"match (a)-->(b) with a, count(*) as n order by n desc skip 1 limit 3 where n > 1 return a.x, n",
     "MATCH (a)-[]->(b) WITH a, count(*) AS n ORDER BY n DESC SKIP 1 LIMIT 3 WHERE (n > 1) RETURN a.x, n"},
    {"WITH DISTINCT 1 AS one UNWIND [1, 2] AS x unwind $rows as r RETURN one, x, r.k",
     "WITH DISTINCT 1 AS one UNWIND [1, 2] AS x UNWIND $rows AS r RETURN one, x, r.k"},
    {"UNWIND range(1, 3) AS i WITH i MATCH (p {n: i}) RETURN p", "UNWIND range(1, 3) AS i WITH i MATCH (p {n: i}) RETURN p"},
    {"match (p:Person {name: 'Ann', age: 3}) return p", "MATCH (p:Person {name: 'Ann', age: 3}) RETURN p"},
    {"MATCH (v:A:B), () RETURN v", "MATCH (v:A:B), () RETURN v"},
    {"MATCH (a)-[r:knows]->(b)<-[:likes]-(c)-[:A|B]-(d)-[:C|:D]->(e) RETURN a",
     "MATCH (a)-[r:knows]->(b)<-[:likes]-(c)-[:A|B]-(d)-[:C|D]->(e) RETURN a"},
    {"MATCH (a)-->(b)<--(c)--(d)<-->(e)<-[r]->(f) RETURN a",
     "MATCH (a)-[]->(b)<-[]-(c)-[]-(d)-[]-(e)-[r]-(f) RETURN a"},
    {"MATCH (a)-[r:T {since: 2020, w: $w}]->(b) RETURN r.since",
     "MATCH (a)-[r:T {since: 2020, w: $w}]->(b) RETURN r.since"},
    {"MATCH (a)-[*]->(b), (a)-[*3]->(b), (a)-[r:T*1..3]->(b), (a)-[*..3]->(b), (a)-[*2..]->(b), "
     "(a)-[*$lo..$hi]->(b) RETURN a",
     "MATCH (a)-[*]->(b), (a)-[*3..3]->(b), (a)-[r:T*1..3]->(b), (a)-[*..3]->(b), (a)-[*2..]->(b), "
     "(a)-[*$lo..$hi]->(b) RETURN a"},
    {"MATCH p = (a:Person {name: $from})-[:knows*SHORTEST 1..5]-(b) RETURN length(p)",
     "MATCH p = (a:Person {name: $from})-[:knows*SHORTEST 1..5]-(b) RETURN length(p)"},
    {"MATCH p=(a)-[:knows * shortest 2..4]->(b) RETURN nodes(p)",
     "MATCH p = (a)-[:knows*SHORTEST 2..4]->(b) RETURN nodes(p)"},
    {"MATCH (a:Person) OPTIONAL MATCH (a)-[:likes]->(m) WHERE m.x > 1 MATCH (m)--(n) RETURN a, count(m)",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:likes]->(m) WHERE (m.x > 1) MATCH (m)-[]-(n) RETURN a, count(m)"},
    // precedence and associativity
    {"RETURN 1 + 2 * 3 - 4 / 5 % 6", "RETURN ((1 + (2 * 3)) - ((4 / 5) % 6))"},
    {"RETURN a OR b XOR c AND NOT d = e OR f", "RETURN ((a OR (b XOR (c AND (NOT (d = e))))) OR f)"},
    {"RETURN (1 + 2) * -3, -a.b.c, (a OR b) AND c", "RETURN ((1 + 2) * (-3)), (-a.b.c), ((a OR b) AND c)"},
    {"RETURN NOT NOT a, - - 1, +1, 1--1, a<-1, - -9223372036854775808",
     "RETURN (NOT (NOT a)), (-(-1)), (+1), (1 - (-1)), (a < (-1)), (- -9223372036854775808)"},
    {"RETURN a <> b, a != b, a <= b, a >= b, a < b, a > b, a + 1 = b * 2",
     "RETURN (a <> b), (a <> b), (a <= b), (a >= b), (a < b), (a > b), ((a + 1) = (b * 2))"},
    {"RETURN a IN [1, 2.5, 'x'], a STARTS WITH 'x', a ends with 'y', a CONTAINS 'z', a IS NULL, a.b IS NOT NULL",
     "RETURN (a IN [1, 2.5, 'x']), (a STARTS WITH 'x'), (a ENDS WITH 'y'), (a CONTAINS 'z'), (a IS NULL), "
     "(a.b IS NOT NULL)"},
    {"RETURN NOT a IS NULL AND b IN $list", "RETURN ((NOT (a IS NULL)) AND (b IN $list))"},
    // calls, lists, EXISTS
    {"RETURN count(*), Count( * ), count(DISTINCT a), COUNT(a), sum(a.x), coalesce(a, b, 1), f(), [], [[1], []]",
     "RETURN count(*), count(*), count(DISTINCT a), COUNT(a), sum(a.x), coalesce(a, b, 1), f(), [], [[1], []]"},
    {"MATCH (a) WHERE NOT EXISTS { MATCH (a)-[:T]->(b) WHERE b.x = 1 } AND EXISTS { (a)--(), (a)-->(c) } RETURN a",
     "MATCH (a) WHERE ((NOT EXISTS { MATCH (a)-[:T]->(b) WHERE (b.x = 1) }) AND "
     "EXISTS { MATCH (a)-[]-(), (a)-[]->(c) }) RETURN a"},
    // CASE in both forms, nested, with and without ELSE
    {"RETURN case when a > 1 THEN 'x' WHEN a IS NULL then NULL END, CASE a.b WHEN 1 THEN 2 ELSE "
     "CASE WHEN c THEN 3 ELSE 4 END END",
     "RETURN CASE WHEN (a > 1) THEN 'x' WHEN (a IS NULL) THEN NULL END, CASE a.b WHEN 1 THEN 2 ELSE "
     "CASE WHEN c THEN 3 ELSE 4 END END"},
    {"MATCH (count)-->(exists) RETURN count, exists, exists(count.x), count(exists)",
     "MATCH (count)-[]->(exists) RETURN count, exists, exists(count.x), count(exists)"},
    // the RETURN clause
    {"MATCH (p:Person) RETURN DISTINCT p.name AS name, p.age ORDER BY p.age DESC, name ASC, p.x DESCENDING, "
     "p.y ASCENDING SKIP $s LIMIT 10;",
     "MATCH (p:Person) RETURN DISTINCT p.name AS name, p.age ORDER BY p.age DESC, name, p.x DESC, p.y SKIP $s "
     "LIMIT 10"},
    {"RETURN lower('ABC') + upper($x) AS s LIMIT $n", "RETURN (lower('ABC') + upper($x)) AS s LIMIT $n"},
    // literals
    {"RETURN 'a\\'b', \"q\\\"\\\\\", 'tab\\there', '\\u00e9\\ud83d\\ude00', true, FALSE, null",
     "RETURN 'a\\'b', 'q\"\\\\', 'tab\\there', '\u00e9\U0001F600', true, false, NULL"},
    {"RETURN 0, 9223372036854775807, -9223372036854775808, 1.5, 1e3, .5, 2.5E-3, 1e+20",
     "RETURN 0, 9223372036854775807, -9223372036854775808, 1.5, 1000.0, 0.5, 0.0025, 1e+20"},
    {"RETURN $p, $`odd name`, $1, $match", "RETURN $p, $`odd name`, $`1`, $match"},
    // names
    {"MATCH (`my var`:`Odd Label`)-[`r`:`TYPE|X`]->(`order`) RETURN `my var`.`the key`, `order` AS `return`",
     "MATCH (`my var`:`Odd Label`)-[r:`TYPE|X`]->(`order`) RETURN `my var`.`the key`, `order` AS `return`"},
    {"MATCH (n:Match)-[:IN]->(m) RETURN n.order, n.count AS count, `a``b`",
     "MATCH (n:`Match`)-[:`IN`]->(m) RETURN n.`order`, n.count AS count, `a``b`"},
    {"MATCH (p:Personne {nom: 'Zo\u00eb'}) RETURN p.\u540d\u524d, _x1",
     "MATCH (p:Personne {nom: 'Zo\u00eb'}) RETURN p.\u540d\u524d, _x1"},
    // white space and comments
    {"MATCH\u00a0(p)\u3000RETURN\u2028p\t;", "MATCH (p) RETURN p"},
    {"\xef\xbb\xbf// a comment\nMATCH /* here */ (p) // there\r\nRETURN p /* end */", "MATCH (p) RETURN p"},
};

// Each text must format to its expected tree; the streamed text names the failing row.
TEST(ParserTest, ReadsEachFormOfTheLanguage) {
  for (const TreeCase& c : kTrees) EXPECT_EQ(canonical(c.text), c.tree) << c.text;
}

// The canonical form must itself be valid input with the same tree, so format_query never emits
// text that parse_query reads differently.
TEST(ParserTest, CanonicalTextParsesBackToItself) {
  for (const TreeCase& c : kTrees) EXPECT_EQ(canonical(c.tree), c.tree);
}

// Every token of every text set apart by comments and line breaks of each kind.
TEST(ParserTest, CommentsAndLineBreaksMayStandBetweenAnyTokens) {
  // The line-comment separator carries its own line feed so the token after it is not swallowed
  // into the comment; the last one pairs a carriage return with U+2029.
  const char* separators[] = {"\n", "\r\n", " /* a\ncomment */ ", " // to the end of the line\n", "\r\u2029"};
  for (const TreeCase& c : kTrees) {
    // The lexer gives the token boundaries; token_text takes each token's text out of the original
    // string.
    Result<std::vector<Token>> tokens = tokenize(c.text);
    ASSERT_TRUE(tokens.is_ok()) << c.text;
    for (const char* separator : separators) {
      std::string spread;
      for (const Token& token : tokens.value()) {
        spread += token_text(c.text, token);
        // A separator follows every token, the last one included, so each spread text also ends in
        // a line break or a comment.
        spread += separator;
      }
      // The spread text must give the plain text's tree: no separator may change what is parsed.
      EXPECT_EQ(canonical(spread), c.tree) << spread;
    }
  }
}

// Spans are byte offsets, begin inclusive and end exclusive; the two expectations report a span
// that runs backwards or past the text.
std::string_view spanned(std::string_view text, SourceSpan span) {
  EXPECT_LE(span.begin, span.end);
  EXPECT_LE(span.end, text.size());
  return text.substr(span.begin, span.end - span.begin);
}

// The spans below follow fixed rules: a clause or item ends at its last token, so the trailing "
// ;" and the comment after lower( b.name ) lie outside; parentheses around an expression belong to
// the item's text but not to the expression's span; EXISTS { } spans its braces while its subquery
// spans only the pattern inside; a relationship spans its arrows and brackets; a named path starts
// at its name; the RETURN clause runs across the line break to its LIMIT.
TEST(ParserTest, SpansCoverTheTextOfEachNode) {
  const std::string_view text =
      "MATCH p = (a:Person {name: 'Ann'})-[r:T*1..2]->(b)\n"
      "OPTIONAL MATCH (b)<--(c) WHERE c.age > 3 AND NOT EXISTS { (c)--(d) }\n"
      "RETURN  (a.x + 1)  AS x, lower( b.name ) /* note */, count(*)\n"
      "ORDER BY x DESC LIMIT 5 ;";
  Result<Query> parsed = parse_query(text);
  // The streamed message is only evaluated when the assertion fails, so error() is read only on a
  // failed result.
  ASSERT_TRUE(parsed.is_ok()) << parsed.error().message;
  const Query& query = parsed.value();
  // MATCH and OPTIONAL MATCH both land in query.matches, the second with optional set.
  ASSERT_EQ(query.matches.size(), 2u);

  const MatchClause& first = query.matches[0];
  EXPECT_EQ(spanned(text, first.span), "MATCH p = (a:Person {name: 'Ann'})-[r:T*1..2]->(b)");
  const PathPattern& path = first.patterns[0];
  EXPECT_EQ(spanned(text, path.span), "p = (a:Person {name: 'Ann'})-[r:T*1..2]->(b)");
  EXPECT_EQ(spanned(text, path.start.span), "(a:Person {name: 'Ann'})");
  EXPECT_EQ(spanned(text, path.start.properties[0].span), "name: 'Ann'");
  EXPECT_EQ(spanned(text, path.start.properties[0].value->span), "'Ann'");
  EXPECT_EQ(spanned(text, path.steps[0].relationship.span), "-[r:T*1..2]->");
  // Each hop bound of `*1..2` is an expression with its own span, the digits alone.
  EXPECT_EQ(spanned(text, path.steps[0].relationship.min_hops->span), "1");
  EXPECT_EQ(spanned(text, path.steps[0].relationship.max_hops->span), "2");
  EXPECT_EQ(spanned(text, path.steps[0].node.span), "(b)");

  const MatchClause& second = query.matches[1];
  EXPECT_TRUE(second.optional);
  EXPECT_EQ(spanned(text, second.span),
            "OPTIONAL MATCH (b)<--(c) WHERE c.age > 3 AND NOT EXISTS { (c)--(d) }");
  EXPECT_EQ(spanned(text, second.patterns[0].steps[0].relationship.span), "<--");
  // The WHERE is an AND at its root: children[0] the comparison, children[1] the NOT, whose only
  // child is the EXISTS.
  const Expression& where = *second.where;
  EXPECT_EQ(spanned(text, where.span), "c.age > 3 AND NOT EXISTS { (c)--(d) }");
  EXPECT_EQ(spanned(text, where.children[0]->span), "c.age > 3");
  EXPECT_EQ(spanned(text, where.children[0]->children[0]->span), "c.age");
  EXPECT_EQ(spanned(text, where.children[1]->span), "NOT EXISTS { (c)--(d) }");
  const Expression& exists = *where.children[1]->children[0];
  EXPECT_EQ(spanned(text, exists.span), "EXISTS { (c)--(d) }");
  EXPECT_EQ(spanned(text, exists.subquery->span), "(c)--(d)");

  const ReturnClause& ret = query.ret;
  EXPECT_EQ(spanned(text, ret.span),
            "RETURN  (a.x + 1)  AS x, lower( b.name ) /* note */, count(*)\nORDER BY x DESC LIMIT 5");
  ASSERT_EQ(ret.items.size(), 3u);
  // text is the item's source as written, inner spaces kept, before any AS; alias holds the AS
  // name, and an item without AS has none.
  EXPECT_EQ(ret.items[0].text, "(a.x + 1)");
  EXPECT_EQ(ret.items[0].alias, "x");
  EXPECT_EQ(spanned(text, ret.items[0].span), "(a.x + 1)  AS x");
  EXPECT_EQ(spanned(text, ret.items[0].expression->span), "a.x + 1");
  EXPECT_EQ(ret.items[1].text, "lower( b.name )");
  EXPECT_FALSE(ret.items[1].alias.has_value());
  EXPECT_EQ(ret.items[2].text, "count(*)");
  EXPECT_EQ(spanned(text, ret.order_by[0].span), "x DESC");
  // LIMIT keeps its count as an expression with a span, so whatever reads it can point at "5".
  EXPECT_EQ(spanned(text, ret.limit->span), "5");
}

// `*4` is one fixed length, so min_hops and max_hops both hold 4; a `-` with no arrow head gives
// Direction::kBoth; a string literal keeps its text in name; and count(DISTINCT a) is a function
// node with distinct set.
TEST(ParserTest, FillsTheFieldsTheCanonicalFormDoesNotShow) {
  Result<Query> parsed = parse_query("MATCH (a)-[:T*4]-(b) RETURN -9223372036854775808, 2.5, 'x', count(DISTINCT a)");
  ASSERT_TRUE(parsed.is_ok()) << parsed.error().message;
  const RelPattern& rel = parsed.value().matches[0].patterns[0].steps[0].relationship;
  EXPECT_TRUE(rel.variable_length);
  EXPECT_FALSE(rel.shortest);
  EXPECT_EQ(rel.direction, Direction::kBoth);
  ASSERT_TRUE(rel.min_hops && rel.max_hops);
  EXPECT_EQ(rel.min_hops->int_value, 4);
  EXPECT_EQ(rel.max_hops->int_value, 4);
  const auto& items = parsed.value().ret.items;
  EXPECT_EQ(items[0].expression->kind, ExprKind::kLiteral);
  // -9223372036854775808 is a single literal holding int64 min, which 9223372036854775808 alone
  // cannot be: kErrors rejects that as out of range.
  EXPECT_EQ(items[0].expression->int_value, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(items[1].expression->literal_kind, LiteralKind::kFloat);
  EXPECT_EQ(items[1].expression->float_value, 2.5);
  EXPECT_EQ(items[2].expression->name, "x");
  EXPECT_EQ(items[3].expression->kind, ExprKind::kFunction);
  EXPECT_TRUE(items[3].expression->distinct);
}

// One row of kErrors: the text, the expected code, and the 1-based line and column the message
// names.
struct ErrorCase {
  const char* text;
  const char* code;
  int line;
  int column;
  const char* message;  // the first line of the message, before " at line"
};

const ErrorCase kErrors[] = {
    {"MATCH (p:Person RETURN p.name", "WN-2002", 1, 17, "expected \")\", found \"RETURN\""},
    {"MATCH (p)", "WN-2002", 1, 10, "expected RETURN, found end of query"},
    {"MATCH (p)\n  WHERE p.x = 1", "WN-2002", 2, 16, "expected RETURN, found end of query"},
    {"", "WN-2002", 1, 1, "expected MATCH or RETURN, found end of query"},
    {"  SELECT 1", "WN-2002", 1, 3, "expected MATCH or RETURN, found \"SELECT\""},
    {"OPTIONAL (a) RETURN a", "WN-2002", 1, 10, "expected MATCH, found \"(\""},
    {"MATCH (a)-[r:T]-> RETURN a", "WN-2002", 1, 19, "expected \"(\", found \"RETURN\""},
    {"MATCH (a)-(b) RETURN a", "WN-2002", 1, 11, "expected \"[\", found \"(\""},
    {"MATCH (a)-[r:T*1..x]->(b) RETURN a", "WN-2002", 1, 19, "expected \"]\", found \"x\""},
    {"MATCH (a)-[r:T]>(b) RETURN a", "WN-2002", 1, 16, "expected \"-\" or \"->\", found \">\""},
    {"MATCH (return) RETURN 1", "WN-2002", 1, 8, "expected a variable name, found \"return\""},
    {"MATCH (a) RETURN a ORDER a", "WN-2002", 1, 26, "expected BY, found \"a\""},
    {"MATCH (a) RETURN a LIMIT 1 SKIP 2", "WN-2002", 1, 28, "expected end of query, found \"SKIP\""},
    {"RETURN 1;;", "WN-2002", 1, 10, "expected end of query, found \";\""},
    {"RETURN count(DISTINCT)", "WN-2002", 1, 22, "expected an expression, found \")\""},
    {"RETURN f(1 2)", "WN-2002", 1, 12, "expected \",\" or \")\", found \"2\""},
    {"RETURN [1, 2", "WN-2002", 1, 13, "expected \",\" or \"]\", found end of query"},
    {"RETURN a STARTS 'x'", "WN-2002", 1, 17, "expected WITH, found \"'x'\""},
    {"RETURN x IS NOT 1", "WN-2002", 1, 17, "expected NULL, found \"1\""},
    {"RETURN a < b < c", "WN-2002", 1, 14, "comparisons cannot be chained; join them with AND"},
    {"RETURN a = b IS NULL", "WN-2002", 1, 14, "comparisons cannot be chained; join them with AND"},
    {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN b } RETURN a", "WN-2002", 1, 42,
     "expected \"}\", found \"RETURN\""},
    {"RETURN 9223372036854775808", "WN-2002", 1, 8, "integer literal out of range"},
    {"RETURN 1 - 9223372036854775808", "WN-2002", 1, 12, "integer literal out of range"},
    {"RETURN 99999999999999999999", "WN-2002", 1, 8, "integer literal out of range"},
    {"RETURN 1e999", "WN-2002", 1, 8, "float literal out of range"},
    {"RETURN 1abc", "WN-2002", 1, 8, "invalid number \"1abc\""},
    {"RETURN 'abc", "WN-2002", 1, 8, "unterminated string"},
    {"RETURN 'a\\qb'", "WN-2002", 1, 10, "invalid escape \"\\\\q\" in string"},
    {"RETURN '\\u12'", "WN-2002", 1, 9, "invalid escape: \\u needs four hex digits"},
    {"RETURN '\\ud800x'", "WN-2002", 1, 9, "invalid escape: unpaired surrogate"},
    {"RETURN 1 /* open", "WN-2002", 1, 10, "unterminated comment"},
    {"RETURN `abc", "WN-2002", 1, 8, "unterminated quoted name"},
    {"RETURN ``", "WN-2002", 1, 8, "empty quoted name"},
    {"RETURN $ x", "WN-2002", 1, 8, "expected a parameter name after \"$\""},
    {"RETURN 1 ! 2", "WN-2002", 1, 10, "unexpected character \"!\""},
    {"RETURN n.name = \u201cAnn\u201d", "WN-2002", 1, 17, "unexpected character \"\u201c\""},
    // columns count characters, not bytes; every kind of line break counts once
    {"RETURN '\u00e9\u00e9' ! 1", "WN-2002", 1, 13, "unexpected character \"!\""},
    {"MATCH (p:Pers\u00f6n {name: 'Zo\u00eb'}) RETURN p.name +", "WN-2002", 1, 47,
     "expected an expression, found end of query"},
    {"MATCH (a)\r\nRETURN a b", "WN-2002", 2, 10, "expected end of query, found \"b\""},
    {"MATCH (a)\r\r\nRETURN a b", "WN-2002", 3, 10, "expected end of query, found \"b\""},
    {"RETURN 'a\xff'", "WN-2002", 1, 10, "invalid UTF-8"},
    {"RETURN 'x' // \xc0\x80", "WN-2002", 1, 15, "invalid UTF-8"},
    // clauses this engine does not run
    {"CREATE (n)", "WN-2003", 1, 1, "CREATE is not supported"},
    {"MATCH (p) WITH p.x RETURN p", "WN-2002", 1, 16, "an expression in WITH must be named with AS"},
    {"UNWIND [1] x RETURN x", "WN-2002", 1, 12, "expected AS, found \"x\""},
    {"UNWIND [1] AS RETURN 1", "WN-2002", 1, 15, "expected a variable name, found \"RETURN\""},
    {"MATCH (n)\nDETACH DELETE n", "WN-2003", 2, 1, "DETACH DELETE is not supported"},
    {"MATCH (n) DELETE n", "WN-2003", 1, 11, "DELETE is not supported"},
    {"MATCH (a) WHERE a.x = 1 SET a.y = 2 RETURN a", "WN-2003", 1, 25, "SET is not supported"},
    {"MATCH (a) REMOVE a.x", "WN-2003", 1, 11, "REMOVE is not supported"},
    {"MERGE (a)", "WN-2003", 1, 1, "MERGE is not supported"},
    {"RETURN 1 UNION RETURN 2", "WN-2003", 1, 10, "UNION is not supported"},
    {"call db.labels()", "WN-2002", 1, 8, "expected \"(\", found \".\""},
    {"CALL pagerank({edges: ['x']}) RETURN 1", "WN-2002", 1, 31, "expected YIELD, found \"RETURN\""},
    {"CALL pagerank({edges 'x'}) YIELD node RETURN 1", "WN-2002", 1, 22, "expected \":\", found \"'x'\""},
    {"RETURN CASE 1 END", "WN-2002", 1, 15, "expected WHEN, found \"END\""},
    {"RETURN CASE WHEN a THEN 1 ELSE 2", "WN-2002", 1, 33, "expected END, found end of query"},
    {"RETURN CASE WHEN a 1 END", "WN-2002", 1, 20, "expected THEN, found \"1\""},
    {"FOREACH (x IN [1] | CREATE ())", "WN-2003", 1, 1, "FOREACH is not supported"},
    {"LOAD CSV FROM 'x' AS row RETURN row", "WN-2003", 1, 1, "LOAD is not supported"},
    {"MATCH (a) WHERE EXISTS { MATCH (a) WITH a } RETURN a", "WN-2003", 1, 36,
     "WITH is not supported inside EXISTS { }"},
    // a pattern where an expression stands reads as arithmetic until it fails
    {"MATCH (a), (b) WHERE (a)-[:T]->(b) RETURN a", "WN-2003", 1, 22,
     "patterns in expressions are not supported; write EXISTS { pattern }"},
    {"MATCH (a) WHERE a.x = 1 AND NOT (a:L)<--() RETURN a", "WN-2003", 1, 33,
     "patterns in expressions are not supported; write EXISTS { pattern }"},
    {"MATCH (a) WHERE EXISTS { (a)-->(b) } AND (a)-->(b) RETURN a", "WN-2003", 1, 42,
     "patterns in expressions are not supported; write EXISTS { pattern }"},
    {"MATCH (a) WHERE (a)<--() RETURN a", "WN-2003", 1, 17,
     "patterns in expressions are not supported; write EXISTS { pattern }"},
    {"MATCH (a) WHERE (a)<-->() RETURN a", "WN-2003", 1, 17,
     "patterns in expressions are not supported; write EXISTS { pattern }"},
    {"MATCH (a) WHERE (a) - -1 > RETURN a", "WN-2002", 1, 28, "expected an expression, found \"RETURN\""},
    {"MATCH (a) WHERE EXISTS { (a)-->(b) } AND a.x > RETURN a", "WN-2002", 1, 48,
     "expected an expression, found \"RETURN\""},
};

TEST(ParserTest, ErrorsNameTheirCodeLineAndColumn) {
  // The position sits between the message head and the next line of the message; matching the
  // trailing line feed pins it to that place.
  const std::regex position(" at line ([0-9]+), column ([0-9]+)\n");
  for (const ErrorCase& c : kErrors) {
    Result<Query> parsed = parse_query(c.text);
    // ASSERT ends the loop at the first text that parses, since error() below needs a failed
    // result.
    ASSERT_FALSE(parsed.is_ok()) << c.text;
    const std::string& message = parsed.error().message;
    EXPECT_STREQ(parsed.error().code, c.code) << c.text << "\n" << message;
    std::smatch where;
    ASSERT_TRUE(std::regex_search(message, where, position)) << message;
    // Everything before " at line" must equal the expected head exactly.
    EXPECT_EQ(message.substr(0, static_cast<std::size_t>(where.position(0))), c.message) << c.text;
    EXPECT_EQ(std::stoi(where[1]), c.line) << c.text << "\n" << message;
    EXPECT_EQ(std::stoi(where[2]), c.column) << c.text << "\n" << message;
  }
}

// The message is the head, " at line L, column C", then the offending line indented by two spaces
// and a caret under column C, here right after the indent.
TEST(ParserTest, ErrorsShowTheLineWithACaret) {
  Result<Query> parsed = parse_query("MATCH (p:Person)\nWHERE p.age >\nRETURN p.name");
  ASSERT_FALSE(parsed.is_ok());
  EXPECT_EQ(parsed.error().message,
            "expected an expression, found \"RETURN\" at line 3, column 1\n"
            "  RETURN p.name\n"
            "  ^");
}

// reserve sizes the string once; the texts below reach hundreds of kilobytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each text must come back as WN-2004 rather than exhaust the stack: nested prefixes (parentheses,
// NOT, signs with and without spaces, lists, calls), a run of parentheses never closed, which
// reaches the bound before the end of the text, property chains, and long chains of +, *, AND and
// OR, which count as nesting although written flat.
TEST(ParserTest, NestingPastTheBoundFailsWithoutCrashing) {
  constexpr std::size_t kDeep = 100000;
  const std::string texts[] = {
      "RETURN " + repeat("(", kDeep) + "1" + repeat(")", kDeep),
      "RETURN " + repeat("(", kDeep),
      "RETURN " + repeat("NOT ", kDeep) + "true",
      "RETURN " + repeat("- ", kDeep) + "1",
      "RETURN " + repeat("-", kDeep) + "1",
      "RETURN " + repeat("+", kDeep) + "1",
      "RETURN " + repeat("[", kDeep) + repeat("]", kDeep),
      "RETURN " + repeat("f(", kDeep) + repeat(")", kDeep),
      "RETURN a" + repeat(".b", kDeep),
      "RETURN 1" + repeat(" + 1", kDeep),
      "RETURN 1" + repeat(" * 1", kDeep),
      "RETURN true" + repeat(" AND true", kDeep),
      "RETURN true" + repeat(" OR true", kDeep),
      // (fewer: the text stays under the length bound)
      "MATCH (a) WHERE " + repeat("EXISTS { (a) WHERE ", kDeep / 10) + "true" + repeat(" }", kDeep / 10) + " RETURN a",
      "MATCH " + repeat("(a {k: EXISTS { ", kDeep / 10) + "(b)" + repeat(" })", kDeep / 10) + " RETURN a",
  };
  for (const std::string& text : texts) {
    Result<Query> parsed = parse_query(text);
    // Only the first 40 characters go into the failure output, as the texts are long.
    ASSERT_FALSE(parsed.is_ok()) << text.substr(0, 40);
    EXPECT_STREQ(parsed.error().code, "WN-2004") << text.substr(0, 40) << ": " << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("query nesting too deep"), std::string::npos);
  }
}

// Both sides of the bound are checked, so a depth count one too high or too low fails one of the
// first two cases; 60 nested parentheses must stay within the bound.
TEST(ParserTest, NestingUpToTheBoundParses) {
  // The expression takes one level and each NOT one more.
  const std::string at_bound = "RETURN " + repeat("NOT ", kMaxParseDepth - 1) + "true";
  EXPECT_TRUE(parse_query(at_bound).is_ok());
  const std::string past_bound = "RETURN " + repeat("NOT ", kMaxParseDepth) + "true";
  // error() is read without checking, so past_bound must fail for this line to be meaningful.
  EXPECT_STREQ(parse_query(past_bound).error().code, "WN-2004");
  const std::string parentheses = "RETURN " + repeat("(", 60) + "1" + repeat(")", 60);
  EXPECT_TRUE(parse_query(parentheses).is_ok());
  // Long flat lists and paths do not nest.
  const std::string list = "RETURN [" + repeat("1, ", 50000) + "1]";
  // "1, " repeated 50000 times plus the last "1" is a list of 50001 items, one level deep.
  EXPECT_TRUE(parse_query(list).is_ok());
  // "-->()" repeated 50000 times is a path 50000 relationships long, flat in the tree.
  const std::string path = "MATCH (a)" + repeat("-->()", 50000) + " RETURN a";
  EXPECT_TRUE(parse_query(path).is_ok());
}

}  // namespace
}  // namespace velmora::query
