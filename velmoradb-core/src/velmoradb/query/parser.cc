// Recursive descent over the token list. Precedence, loosest first:
//
//   OR, XOR, AND, NOT, comparison (= <> < <= > >= IN, STARTS WITH, ENDS WITH, CONTAINS,
//   IS [NOT] NULL; one per level, not chained), + -, * / %, unary - +, property access,
//   atoms (literals, parameters, variables, lists, calls, EXISTS { ... }, parentheses)
//
// Every step that nests (a parenthesis, a list, a call's arguments, an EXISTS subquery, a
// property map) and every operator node (each link of a chain like a + b + c or NOT NOT x, each
// property access) takes one level of `depth_`, so the trees it builds are never deeper than
// kMaxParseDepth and neither is the recursion that builds them or the code that walks them.
#include "velmoradb/query/parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "velmoradb/query/lexer.h"
#include "velmoradb/query/source.h"

namespace velmora::query {
namespace {

// The clauses and expressions this engine does not run, refused with WN-2003 where a clause or
// an expression may start.
constexpr std::array<std::string_view, 9> kUnsupportedKeywords = {
    "CREATE", "MERGE", "SET", "DELETE", "DETACH", "REMOVE", "UNION", "FOREACH", "LOAD"};

// How much of a token's text an error message quotes.
constexpr std::size_t kQuotedTokenBytes = 40;

// Compares `word` with `upper` by upper-casing only the ASCII letters a-z in `word`, so `upper`
// must already be written in capitals. For example, "count" and "Count" both match "COUNT". Any
// other byte, including non-ASCII bytes, must be equal as it stands, and words of different
// lengths never match.
bool equals_ignoring_case(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c) != upper[i]) return false;
  }
  return true;
}

// Returns a new node that owns nothing yet and has only its kind and span set. Callers fill in the
// fields their kind uses and push any children.
ExprNode make_expression(ExprKind kind, SourceSpan span) {
  auto node = std::make_unique<Expression>();
  node->kind = kind;
  node->span = span;
  return node;
}

// The span runs from the start of the left operand to the end of the right one, so for `a + b` it
// covers both operands and the operator between them. The left operand becomes child 0 and the
// right one child 1.
ExprNode make_binary(BinaryOp op, ExprNode left, ExprNode right) {
  ExprNode node = make_expression(ExprKind::kBinary, SourceSpan{left->span.begin, right->span.end});
  node->binary_op = op;
  node->children.push_back(std::move(left));
  node->children.push_back(std::move(right));
  return node;
}

// A copy of a variable-length bound (an integer literal or a parameter).
ExprNode copy_bound(const Expression& bound) {
  // Only the fields a hop bound uses are copied: kind, span, literal kind, integer value and name.
  // Children are not copied. `max_hops` gets its own node here so that it owns a bound separate
  // from `min_hops`.
  ExprNode copy = make_expression(bound.kind, bound.span);
  copy->literal_kind = bound.literal_kind;
  copy->int_value = bound.int_value;
  copy->name = bound.name;
  return copy;
}

// Walks one token list once, front to back. Every parse_* method reads from `position_`, moves it
// forward and returns either a node or an error. VLM_TRY and VLM_ASSIGN return such an error at
// once, so the first failure ends the whole parse. `depth_` is shared by all levels of the
// recursion through Nesting.
class Parser {
 public:
  // Records every token's kind before any parsing starts. keep_second_character later rewrites
  // entries of `tokens_` in place, while find_pattern needs the kinds as they were written.
  Parser(std::string_view text, std::vector<Token> tokens) : text_(text), tokens_(std::move(tokens)) {
    written_kinds_.reserve(tokens_.size());
    for (const Token& token : tokens_) written_kinds_.push_back(token.kind);
  }

  // Reads any number of leading MATCH, OPTIONAL MATCH, CALL, WITH and UNWIND clauses, then exactly
  // one RETURN. All leading clauses are stored in `query.matches` as MatchClause values. OPTIONAL
  // and MATCH both fall through the chain of conditions to parse_match. Each helper expects the
  // current token to be its own keyword.
  Result<Query> parse_query() {
    Query query;
    while (at_keyword("MATCH") || at_keyword("OPTIONAL") || at_keyword("CALL") || at_keyword("WITH") ||
           at_keyword("UNWIND")) {
      Result<MatchClause> clause = at_keyword("CALL")     ? parse_call_clause()
                                   : at_keyword("WITH")   ? parse_with()
                                   : at_keyword("UNWIND") ? parse_unwind()
                                                          : parse_match();
      if (!clause.is_ok()) return clause.error();
      query.matches.push_back(std::move(clause.value()));
    }
    // Before the generic error, an unsupported keyword such as CREATE is reported by name. If no
    // clause was read, the message asks for "MATCH or RETURN"; otherwise it asks only for
    // "RETURN".
    if (!at_keyword("RETURN")) {
      VLM_TRY(refuse_unsupported());
      return syntax_error(query.matches.empty() ? "MATCH or RETURN" : "RETURN");
    }
    VLM_ASSIGN(query.ret, parse_return());
    // A single trailing semicolon is allowed. Any other token after the RETURN clause is refused.
    accept(TokenKind::kSemicolon);
    if (!at(TokenKind::kEnd)) {
      VLM_TRY(refuse_unsupported());
      return syntax_error("end of query");
    }
    return query;
  }

 private:
  // Levels of nesting taken by one parsing function, given back when it returns.
  class Nesting {
   public:
    // Each successful enter() adds one level to the shared counter and to this object's own count.
    // The destructor takes back exactly that count. A loop can therefore enter once per link and
    // still release everything when the function returns, on success or on an early error return.
    explicit Nesting(std::uint32_t& depth) : depth_(depth) {}
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    ~Nesting() { depth_ -= levels_; }
    // Refuses without changing anything once the counter has reached kMaxParseDepth. For example,
    // at kMaxParseDepth - 1 one more enter succeeds, and the next one fails.
    bool enter() {
      if (depth_ >= kMaxParseDepth) return false;
      ++depth_;
      ++levels_;
      return true;
    }

   private:
    std::uint32_t& depth_;
    std::uint32_t levels_ = 0;
  };

  // ---- tokens

  const Token& peek(std::size_t ahead = 0) const {
    // Any position past the end is clamped to the last token, so lookahead never indexes out of
    // range. The token list must not be empty.
    return tokens_[std::min(position_ + ahead, tokens_.size() - 1)];
  }
  // Never moves past the last token, so calling this again at the end keeps returning that token.
  // The returned reference stays valid because `tokens_` is never resized after construction.
  const Token& advance() {
    const Token& token = tokens_[position_];
    if (position_ + 1 < tokens_.size()) ++position_;
    return token;
  }
  // Both tests look only at the token under the cursor; nothing is consumed.
  bool at(TokenKind kind) const { return peek().kind == kind; }
  bool at_keyword(std::string_view keyword) const { return is_keyword(peek(), keyword); }
  bool accept(TokenKind kind) {
    if (!at(kind)) return false;
    advance();
    return true;
  }
  bool accept_keyword(std::string_view keyword) {
    if (!at_keyword(keyword)) return false;
    advance();
    return true;
  }
  // The end of the last token taken.
  std::uint32_t last_end() const { return position_ > 0 ? tokens_[position_ - 1].span.end : 0; }

  // Replaces the two-character token at the current position by its second character, once its
  // first has been read as an operator of its own: "--" in `1--1`, "<-" in `a<-1`.
  void keep_second_character(TokenKind second) {
    // The position does not move, so the token now read as one character is still the current
    // token. For example, "--" spanning [5,7) becomes a minus spanning [6,7). `written_kinds_`
    // keeps the kind it had before.
    Token& token = tokens_[position_];
    token.kind = second;
    token.span.begin += 1;
  }

  // ---- errors

  std::string describe(const Token& token) const {
    // Quotes short tokens whole. A token longer than kQuotedTokenBytes is cut there and "..." is
    // appended. The cut first steps back while the byte at the cut is a UTF-8 continuation byte
    // (10xxxxxx), so it lands on the start of a character. If byte 40 continues a character that
    // begins at byte 39, 39 bytes are quoted.
    if (token.kind == TokenKind::kEnd) return "end of query";
    std::string_view shown = token_text(text_, token);
    if (shown.size() <= kQuotedTokenBytes) return quote_name(shown);
    std::size_t cut = kQuotedTokenBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    return quote_name(shown.substr(0, cut)) + "...";
  }

  // Builds "expected X, found Y" and places the error at the current token's span. `expected` is
  // inserted verbatim, so callers put quotes around punctuation themselves.
  VelmoraError syntax_error(std::string_view expected) const {
    return query_error(code::kQuerySyntax, "expected " + std::string(expected) + ", found " + describe(peek()), text_,
                       peek().span);
  }

  VelmoraError error_at(const Token& token, std::string message) const {
    return query_error(code::kQuerySyntax, std::move(message), text_, token.span);
  }

  // Placed at the token where the limit was reached.
  VelmoraError too_deep() const {
    return query_error(code::kQueryTooDeep,
                       "query nesting too deep (more than " + std::to_string(kMaxParseDepth) + " levels)", text_,
                       peek().span);
  }

  // WN-2003 when the current token is a clause or expression this engine does not run.
  Status refuse_unsupported() const {
    // Looks only at the current token, plus one token of lookahead so that DETACH followed by
    // DELETE is named as the pair. Returns ok when nothing matches, so the caller goes on to its
    // own syntax error.
    for (const std::string_view keyword : kUnsupportedKeywords) {
      if (at_keyword(keyword)) {
        const std::string shown =
            keyword == "DETACH" && is_keyword(peek(1), "DELETE") ? "DETACH DELETE" : std::string(keyword);
        return query_error(code::kQueryUnsupported, shown + " is not supported", text_, peek().span);
      }
    }
    return Status::ok();
  }

  // `shown` is the text of the error message, not the token's text.
  Status expect(TokenKind kind, std::string_view shown) {
    if (accept(kind)) return Status::ok();
    return syntax_error(shown);
  }

  Status expect_keyword(std::string_view keyword) {
    if (accept_keyword(keyword)) return Status::ok();
    return syntax_error(keyword);
  }

  // Any name: labels, types, property keys and aliases may be keywords.
  Result<std::string> expect_name(std::string_view what) {
    // Accepts any name token, reserved words included; at_variable is the stricter test.
    if (!at(TokenKind::kName)) return syntax_error(what);
    return advance().value;
  }

  // A name that can be a variable: quoted, or not a reserved word.
  bool at_variable() const { return at(TokenKind::kName) && (peek().quoted || !is_reserved_word(peek().value)); }

  // ---- clauses

  Result<MatchClause> parse_match() {
    // The span starts at OPTIONAL when it is present, otherwise at MATCH.
    MatchClause match;
    match.span.begin = peek().span.begin;
    if (accept_keyword("OPTIONAL")) {
      match.optional = true;
      VLM_TRY(expect_keyword("MATCH"));
    } else {
      VLM_TRY(expect_keyword("MATCH"));
    }
    VLM_TRY(parse_patterns_and_where(match));
    match.span.end = last_end();
    return match;
  }

  // WITH items [ORDER BY ...] [SKIP n] [LIMIT n] [WHERE condition]. An item other than a plain
  // variable needs a name: the next part of the query knows it by that name alone.
  Result<MatchClause> parse_with() {
    // parse_return consumes the WITH keyword itself and reads the items, ORDER BY, SKIP and LIMIT.
    // WHERE is read here, after them. `WITH a` passes the check, while `WITH a.x` without AS is
    // refused at that expression.
    MatchClause match;
    match.span.begin = peek().span.begin;
    VLM_ASSIGN(ReturnClause projection, parse_return());
    for (const ReturnItem& item : projection.items) {
      if (!item.alias.has_value() && item.expression->kind != ExprKind::kVariable) {
        return query_error(code::kQuerySyntax, "an expression in WITH must be named with AS", text_,
                           item.expression->span);
      }
    }
    if (accept_keyword("WHERE")) {
      VLM_ASSIGN(match.where, parse_expression());
    }
    match.span.end = last_end();
    match.with = std::make_unique<ReturnClause>(std::move(projection));
    return match;
  }

  // UNWIND list AS variable
  Result<MatchClause> parse_unwind() {
    MatchClause match;
    // The caller has already seen UNWIND, so the token is taken without a check.
    match.span.begin = advance().span.begin;  // UNWIND
    auto unwind = std::make_unique<UnwindClause>();
    unwind->span.begin = match.span.begin;
    VLM_ASSIGN(unwind->list, parse_expression());
    VLM_TRY(expect_keyword("AS"));
    // An unquoted reserved word cannot be the variable here.
    if (!at_variable()) return syntax_error("a variable name");
    unwind->variable_span = peek().span;
    unwind->variable = advance().value;
    unwind->span.end = last_end();
    match.span.end = last_end();
    match.unwind = std::move(unwind);
    return match;
  }

  // CALL name({key: value, ...}) YIELD column [AS name], ... [WHERE condition]
  Result<MatchClause> parse_call_clause() {
    // Arguments can only be written as one brace map. `proc()` has none and `proc({})` has an
    // empty map. YIELD is required and takes at least one column.
    MatchClause match;
    match.span.begin = advance().span.begin;  // CALL
    auto call = std::make_unique<CallClause>();
    call->span.begin = match.span.begin;
    call->name_span = peek().span;
    VLM_ASSIGN(call->procedure, expect_name("a procedure name"));
    VLM_TRY(expect(TokenKind::kLeftParen, "\"(\""));
    if (accept(TokenKind::kLeftBrace)) {
      if (!at(TokenKind::kRightBrace)) {
        do {
          PropertyEntry entry;
          entry.span = peek().span;
          VLM_ASSIGN(entry.key, expect_name("an argument name"));
          VLM_TRY(expect(TokenKind::kColon, "\":\""));
          VLM_ASSIGN(entry.value, parse_expression());
          entry.span.end = last_end();
          call->arguments.push_back(std::move(entry));
        } while (accept(TokenKind::kComma));
      }
      // After the entries, anything but "}" is reported as expecting either a comma or the closing
      // brace.
      VLM_TRY(expect(TokenKind::kRightBrace, "\",\" or \"}\""));
    }
    VLM_TRY(expect(TokenKind::kRightParen, "\")\""));
    VLM_TRY(expect_keyword("YIELD"));
    do {
      YieldItem item;
      item.span = peek().span;
      VLM_ASSIGN(item.column, expect_name("a column to yield"));
      // Without AS, the variable takes the column's own name.
      item.variable = item.column;
      if (accept_keyword("AS")) {
        VLM_ASSIGN(item.variable, expect_name("a variable name"));
      }
      item.span.end = last_end();
      call->yields.push_back(std::move(item));
    } while (accept(TokenKind::kComma));
    if (accept_keyword("WHERE")) {
      VLM_ASSIGN(match.where, parse_expression());
    }
    call->span.end = last_end();
    match.span.end = last_end();
    match.call = std::move(call);
    return match;
  }

  // Requires at least one pattern. Further patterns are separated by commas, then an optional
  // WHERE follows. Shared by MATCH and EXISTS { }.
  Status parse_patterns_and_where(MatchClause& match) {
    do {
      VLM_ASSIGN(PathPattern pattern, parse_pattern());
      match.patterns.push_back(std::move(pattern));
    } while (accept(TokenKind::kComma));
    if (accept_keyword("WHERE")) {
      VLM_ASSIGN(match.where, parse_expression());
    }
    return Status::ok();
  }

  // The first token, RETURN or WITH, is taken unchecked. The optional parts must come in this
  // order: ORDER BY, then SKIP, then LIMIT. SKIP and LIMIT accept any expression.
  Result<ReturnClause> parse_return() {
    ReturnClause clause;
    clause.span.begin = advance().span.begin;  // RETURN or WITH
    clause.distinct = accept_keyword("DISTINCT");
    do {
      ReturnItem item;
      const Token& first = peek();
      item.span.begin = first.span.begin;
      VLM_ASSIGN(item.expression, parse_expression());
      // The item's text is the source slice of the expression alone, taken before AS. For `RETURN
      // a.x + 1 AS y` it is "a.x + 1", while the span also covers "AS y".
      item.text = std::string(text_.substr(item.span.begin, last_end() - item.span.begin));
      if (accept_keyword("AS")) {
        VLM_ASSIGN(item.alias, expect_name("a column name"));
      }
      item.span.end = last_end();
      clause.items.push_back(std::move(item));
    } while (accept(TokenKind::kComma));

    if (accept_keyword("ORDER")) {
      VLM_TRY(expect_keyword("BY"));
      do {
        SortItem item;
        item.span.begin = peek().span.begin;
        VLM_ASSIGN(item.expression, parse_expression());
        // Sorting is ascending unless DESC or DESCENDING is written; ASC and ASCENDING are
        // accepted and change nothing.
        if (accept_keyword("DESC") || accept_keyword("DESCENDING")) {
          item.descending = true;
        } else if (!accept_keyword("ASC")) {
          accept_keyword("ASCENDING");
        }
        item.span.end = last_end();
        clause.order_by.push_back(std::move(item));
      } while (accept(TokenKind::kComma));
    }
    if (accept_keyword("SKIP")) {
      VLM_ASSIGN(clause.skip, parse_expression());
    }
    if (accept_keyword("LIMIT")) {
      VLM_ASSIGN(clause.limit, parse_expression());
    }
    clause.span.end = last_end();
    return clause;
  }

  // ---- patterns

  Result<PathPattern> parse_pattern() {
    // A path variable needs two tokens of lookahead: a name that can be a variable, then "=".
    // After the first node, steps continue for as long as the next token can begin a relationship.
    PathPattern pattern;
    pattern.span.begin = peek().span.begin;
    if (at_variable() && peek(1).kind == TokenKind::kEqual) {
      pattern.path_variable = advance().value;
      advance();  // =
    }
    VLM_ASSIGN(pattern.start, parse_node());
    while (at(TokenKind::kMinus) || at(TokenKind::kDoubleMinus) || at(TokenKind::kArrowLeft)) {
      PathStep step;
      VLM_ASSIGN(step.relationship, parse_relationship());
      VLM_ASSIGN(step.node, parse_node());
      pattern.steps.push_back(std::move(step));
    }
    pattern.span.end = last_end();
    return pattern;
  }

  // (v:A:B {k: expr, ...})
  Result<NodePattern> parse_node() {
    // The parts must come in this order: variable, labels, properties. When nothing has been read
    // and a name is next, as with a reserved word in `(MATCH)`, the error asks for a variable
    // name; otherwise it asks for ")", as in `(a b)`.
    NodePattern node;
    node.span.begin = peek().span.begin;
    VLM_TRY(expect(TokenKind::kLeftParen, "\"(\""));
    if (at_variable()) node.variable = advance().value;
    while (accept(TokenKind::kColon)) {
      VLM_ASSIGN(std::string label, expect_name("a label"));
      node.labels.push_back(std::move(label));
    }
    if (at(TokenKind::kLeftBrace)) {
      VLM_ASSIGN(node.properties, parse_property_map());
    }
    if (!at(TokenKind::kRightParen)) {
      if (node.variable.empty() && node.labels.empty() && at(TokenKind::kName)) {
        return syntax_error("a variable name");
      }
      return syntax_error("\")\"");
    }
    node.span.end = advance().span.end;
    return node;
  }

  // -[...]->  <-[...]-  -[...]-  <-[...]->  and the bare forms -->  <--  --  <-->
  Result<RelPattern> parse_relationship() {
    // Directions by form: "-->" is out and "--" is both. `-[..]->` is out, `-[..]-` is both,
    // `<-[..]-` is in and `<-[..]->` is both. `<--` and `<-->` arrive as "<-" followed by "-" or
    // "->", so they skip the brackets and end as in and both. A single "-" with no "[" after it is
    // refused.
    RelPattern rel;
    rel.span.begin = peek().span.begin;
    if (accept(TokenKind::kDoubleMinus)) {
      rel.direction = accept(TokenKind::kGreater) ? Direction::kOut : Direction::kBoth;
      rel.span.end = last_end();
      return rel;
    }
    const bool from_left = accept(TokenKind::kArrowLeft);
    // The caller's loop entered on a minus, so that token is taken unchecked.
    if (!from_left) advance();  // -
    if (at(TokenKind::kLeftBracket)) {
      VLM_TRY(parse_relationship_detail(rel));
    } else if (!from_left) {
      return syntax_error("\"[\"");
    }
    if (accept(TokenKind::kArrowRight)) {
      // "->" after "<-" makes the relationship undirected; after a plain "-" it points out.
      rel.direction = Direction::kBoth;
      if (!from_left) rel.direction = Direction::kOut;
    } else if (accept(TokenKind::kMinus)) {
      rel.direction = from_left ? Direction::kIn : Direction::kBoth;
    } else {
      return syntax_error("\"-\" or \"->\"");
    }
    rel.span.end = last_end();
    return rel;
  }

  // [r:A|B *SHORTEST 1..3 {k: expr}]
  Status parse_relationship_detail(RelPattern& rel) {
    // The parts must come in this order: variable, types, length, properties. `*` alone leaves
    // both bounds null, `*2..` sets only the minimum and `*..5` only the maximum.
    advance();  // [
    if (at_variable()) rel.variable = advance().value;
    if (accept(TokenKind::kColon)) {
      VLM_ASSIGN(std::string type, expect_name("a relationship type"));
      rel.types.push_back(std::move(type));
      while (accept(TokenKind::kPipe)) {
        // Types may be separated by "|" alone or by "|:".
        accept(TokenKind::kColon);  // [:A|:B] is written too
        VLM_ASSIGN(std::string other, expect_name("a relationship type"));
        rel.types.push_back(std::move(other));
      }
    }
    if (accept(TokenKind::kStar)) {
      rel.variable_length = true;
      rel.shortest = accept_keyword("SHORTEST");
      if (at(TokenKind::kInteger) || at(TokenKind::kParameter)) {
        VLM_ASSIGN(rel.min_hops, parse_hop_bound());
      }
      if (accept(TokenKind::kDotDot)) {
        if (at(TokenKind::kInteger) || at(TokenKind::kParameter)) {
          VLM_ASSIGN(rel.max_hops, parse_hop_bound());
        }
      } else if (rel.min_hops != nullptr) {
        rel.max_hops = copy_bound(*rel.min_hops);  // *3 is *3..3
      }
    }
    if (at(TokenKind::kLeftBrace)) {
      VLM_ASSIGN(rel.properties, parse_property_map());
    }
    if (!accept(TokenKind::kRightBracket)) {
      // The error lists ":" and "*" only when no length was given, since a length has already been
      // read otherwise.
      return syntax_error(rel.variable_length ? "\"]\"" : "\"]\", \":\" or \"*\"");
    }
    return Status::ok();
  }

  // A bound is a parameter or an integer literal; integers at or above the magnitude limit are
  // refused by parse_integer_literal.
  Result<ExprNode> parse_hop_bound() {
    const Token& token = peek();
    if (token.kind == TokenKind::kParameter) {
      ExprNode node = make_expression(ExprKind::kParameter, token.span);
      node->name = advance().value;
      return node;
    }
    return parse_integer_literal();
  }

  // {k: expr, ...}
  Result<std::vector<PropertyEntry>> parse_property_map() {
    // An empty map `{}` takes no level of depth; a map with entries takes one, held until the
    // closing brace.
    std::vector<PropertyEntry> entries;
    advance();  // {
    if (accept(TokenKind::kRightBrace)) return entries;
    Nesting nesting(depth_);
    if (!nesting.enter()) return too_deep();
    do {
      PropertyEntry entry;
      entry.span.begin = peek().span.begin;
      VLM_ASSIGN(entry.key, expect_name("a property key"));
      VLM_TRY(expect(TokenKind::kColon, "\":\""));
      VLM_ASSIGN(entry.value, parse_expression());
      entry.span.end = last_end();
      entries.push_back(std::move(entry));
    } while (accept(TokenKind::kComma));
    VLM_TRY(expect(TokenKind::kRightBrace, "\"}\""));
    return entries;
  }

  // ---- expressions

  Result<ExprNode> parse_expression() {
    // Each expression takes one level, so parentheses, list items and call arguments all count
    // toward the limit. Only at the outermost level, where the depth was 0 on entry, is a syntax
    // error rewritten. That happens when find_pattern finds a pattern between the expression's
    // first token and the token where it failed. Other error codes, such as depth, are returned
    // unchanged.
    const bool outermost = depth_ == 0;
    const std::size_t begin = position_;
    Nesting nesting(depth_);
    if (!nesting.enter()) return too_deep();
    Result<ExprNode> expression = parse_or();
    if (outermost && !expression.is_ok() && std::strcmp(expression.error().code, code::kQuerySyntax) == 0) {
      if (const Token* pattern = find_pattern(begin, position_)) {
        return query_error(code::kQueryUnsupported,
                           "patterns in expressions are not supported; write EXISTS { pattern }", text_, pattern->span);
      }
    }
    return expression;
  }

  // A pattern written as an expression, as in `WHERE (a)-[:T]->(b)`, reads as arithmetic until
  // it fails. When an expression fails, the "(" of the first node pattern among its tokens
  // [begin, end] that a relationship follows: (v), (v:L), (:L) or () then "-[", "--(", "-->",
  // "<-[", "<--" or "<-->". Subqueries in braces have patterns of their own and are skipped.
  const Token* find_pattern(std::size_t begin, std::size_t end) const {
    // Reads `written_kinds_` rather than `tokens_`. In `(a)<-[:T]-(b)` the failed arithmetic parse
    // has already turned "<-" into "-", but the written kind still shows the arrow. A single "-"
    // counts only when "[" follows. That is because `(a)-(b)` is a subtraction, while "--(" and
    // "-->" cannot be.
    std::size_t braces = 0;
    // Indexes past the end read as the end of the query, so the lookahead below needs no bounds
    // checks.
    const auto kind = [&](std::size_t i) { return i < written_kinds_.size() ? written_kinds_[i] : TokenKind::kEnd; };
    // `end` is included: it is the token where the expression failed.
    for (std::size_t i = begin; i <= end && i < tokens_.size(); ++i) {
      if (kind(i) == TokenKind::kLeftBrace) ++braces;
      if (kind(i) == TokenKind::kRightBrace && braces > 0) --braces;
      // The "{" that opens a subquery has already raised the count, so it is skipped along with
      // everything up to its matching "}".
      if (braces > 0 || kind(i) != TokenKind::kLeftParen) continue;
      std::size_t close = i + 1;
      if (kind(close) == TokenKind::kName) ++close;
      while (kind(close) == TokenKind::kColon && kind(close + 1) == TokenKind::kName) close += 2;
      if (kind(close) != TokenKind::kRightParen) continue;
      const TokenKind first = kind(close + 1);
      const TokenKind second = kind(close + 2);
      const bool relationship =
          (first == TokenKind::kMinus && second == TokenKind::kLeftBracket) ||
          (first == TokenKind::kDoubleMinus && (second == TokenKind::kLeftParen || second == TokenKind::kGreater)) ||
          (first == TokenKind::kArrowLeft && (second == TokenKind::kLeftBracket || second == TokenKind::kMinus ||
                                              second == TokenKind::kArrowRight));
      if (relationship) return &tokens_[i];
    }
    return nullptr;
  }

  using Level = Result<ExprNode> (Parser::*)();

  // left KEYWORD right KEYWORD right ..., left-associative.
  Result<ExprNode> parse_keyword_chain(Level operand, std::string_view keyword, BinaryOp op) {
    // Builds a left-leaning tree, so `a OR b OR c` becomes OR(OR(a, b), c). Each link takes one
    // level, and every level is held until the whole chain returns. A chain of N links therefore
    // adds N to the depth, the same as the tree it builds.
    VLM_ASSIGN(ExprNode left, (this->*operand)());
    Nesting nesting(depth_);
    while (at_keyword(keyword)) {
      if (!nesting.enter()) return too_deep();
      advance();
      VLM_ASSIGN(ExprNode right, (this->*operand)());
      left = make_binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  Result<ExprNode> parse_or() { return parse_keyword_chain(&Parser::parse_xor, "OR", BinaryOp::kOr); }
  Result<ExprNode> parse_xor() { return parse_keyword_chain(&Parser::parse_and, "XOR", BinaryOp::kXor); }
  Result<ExprNode> parse_and() { return parse_keyword_chain(&Parser::parse_not, "AND", BinaryOp::kAnd); }

  // Collects the NOT keywords in a loop, each taking a level. It then wraps the operand from the
  // innermost NOT outward, so `NOT NOT x` is NOT(NOT(x)). The outer node's span starts at the
  // first NOT.
  Result<ExprNode> parse_not() {
    Nesting nesting(depth_);
    std::vector<std::uint32_t> nots;
    while (at_keyword("NOT")) {
      if (!nesting.enter()) return too_deep();
      nots.push_back(advance().span.begin);
    }
    VLM_ASSIGN(ExprNode operand, parse_comparison());
    for (auto begin = nots.rbegin(); begin != nots.rend(); ++begin) {
      ExprNode node = make_expression(ExprKind::kUnary, SourceSpan{*begin, operand->span.end});
      node->unary_op = UnaryOp::kNot;
      node->children.push_back(std::move(operand));
      operand = std::move(node);
    }
    return operand;
  }

  bool at_comparison() const {
    switch (peek().kind) {
      case TokenKind::kEqual:
      case TokenKind::kNotEqual:
      case TokenKind::kLess:
      case TokenKind::kLessEqual:
      case TokenKind::kGreater:
      case TokenKind::kGreaterEqual:
      // "<-" counts as a comparison because `a<-1` is lexed with an arrow;
      // parse_comparison_operator splits it.
      case TokenKind::kArrowLeft:
        return true;
      default:
        return at_keyword("IN") || at_keyword("STARTS") || at_keyword("ENDS") || at_keyword("CONTAINS") ||
               at_keyword("IS");
    }
  }

  // Reads at most one comparison, so `1 < 2 < 3` and `a IS NULL = true` fail at the second
  // operator. IS [NOT] NULL has no right operand, and its span ends at NULL.
  Result<ExprNode> parse_comparison() {
    VLM_ASSIGN(ExprNode left, parse_additive());
    if (!at_comparison()) return left;
    Nesting nesting(depth_);
    if (!nesting.enter()) return too_deep();
    ExprNode node;
    if (accept_keyword("IS")) {
      const bool negated = accept_keyword("NOT");
      VLM_TRY(expect_keyword("NULL"));
      node = make_expression(ExprKind::kIsNull, SourceSpan{left->span.begin, last_end()});
      node->negated = negated;
      node->children.push_back(std::move(left));
    } else {
      VLM_ASSIGN(BinaryOp op, parse_comparison_operator());
      VLM_ASSIGN(ExprNode right, parse_additive());
      node = make_binary(op, std::move(left), std::move(right));
    }
    if (at_comparison()) {
      return error_at(peek(), "comparisons cannot be chained; join them with AND");
    }
    return node;
  }

  // Only reached after at_comparison, so once IS has been handled, the keyword left is IN,
  // CONTAINS, STARTS or ENDS.
  Result<BinaryOp> parse_comparison_operator() {
    switch (peek().kind) {
      case TokenKind::kEqual: advance(); return BinaryOp::kEqual;
      case TokenKind::kNotEqual: advance(); return BinaryOp::kNotEqual;
      case TokenKind::kLess: advance(); return BinaryOp::kLess;
      case TokenKind::kLessEqual: advance(); return BinaryOp::kLessEqual;
      case TokenKind::kGreater: advance(); return BinaryOp::kGreater;
      case TokenKind::kGreaterEqual: advance(); return BinaryOp::kGreaterEqual;
      case TokenKind::kArrowLeft:  // a<-1: "less than", then a minus
        // No advance here: the "-" left at the cursor is read by the right operand as a negation.
        // For example, in `a<-1` the token "<-" at [1,3) becomes "-" at [2,3), and the right
        // operand is -1.
        keep_second_character(TokenKind::kMinus);
        return BinaryOp::kLess;
      default:
        break;
    }
    if (accept_keyword("IN")) return BinaryOp::kIn;
    if (accept_keyword("CONTAINS")) return BinaryOp::kContains;
    const bool starts = accept_keyword("STARTS");
    // Neither IN nor CONTAINS nor STARTS matched, so the current token is ENDS.
    if (!starts) advance();  // ENDS
    VLM_TRY(expect_keyword("WITH"));
    return starts ? BinaryOp::kStartsWith : BinaryOp::kEndsWith;
  }

  // A left-leaning chain of + and -, so `a - b - c` is (a - b) - c. Each link takes a level, held
  // until the chain ends.
  Result<ExprNode> parse_additive() {
    VLM_ASSIGN(ExprNode left, parse_multiplicative());
    Nesting nesting(depth_);
    while (true) {
      BinaryOp op;
      if (at(TokenKind::kPlus)) {
        op = BinaryOp::kAdd;
      } else if (at(TokenKind::kMinus) || at(TokenKind::kDoubleMinus)) {
        op = BinaryOp::kSubtract;
      } else {
        break;
      }
      if (!nesting.enter()) return too_deep();
      if (at(TokenKind::kDoubleMinus)) {
        // The token is not consumed; its remaining "-" becomes a prefix of the right operand, so
        // `1--1` is 1 - (-1).
        keep_second_character(TokenKind::kMinus);  // 1--1: minus, then a negated 1
      } else {
        advance();
      }
      VLM_ASSIGN(ExprNode right, parse_multiplicative());
      left = make_binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  // Same shape as parse_additive, one level tighter: `a * b % c` is (a * b) % c.
  Result<ExprNode> parse_multiplicative() {
    VLM_ASSIGN(ExprNode left, parse_unary());
    Nesting nesting(depth_);
    while (true) {
      BinaryOp op;
      if (at(TokenKind::kStar)) {
        op = BinaryOp::kMultiply;
      } else if (at(TokenKind::kSlash)) {
        op = BinaryOp::kDivide;
      } else if (at(TokenKind::kPercent)) {
        op = BinaryOp::kModulo;
      } else {
        break;
      }
      if (!nesting.enter()) return too_deep();
      advance();
      VLM_ASSIGN(ExprNode right, parse_unary());
      left = make_binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  // Prefix - and + read in a loop, not by recursion; -9223372036854775808 is one literal.
  Result<ExprNode> parse_unary() {
    // "--" counts as one negation, and its remaining "-" is read on the next pass as another, so
    // `--x` is -(-x) and takes two levels. Only when the prefix nearest the number is a negation
    // is an integer equal to kIntegerMagnitudeLimit read with it as the minimum int64 literal.
    // That literal's span starts at that minus. `-+` before such an integer leaves it to
    // parse_integer_literal, which refuses it.
    Nesting nesting(depth_);
    std::vector<std::pair<UnaryOp, std::uint32_t>> prefixes;
    while (true) {
      UnaryOp op;
      const Token& token = peek();
      if (token.kind == TokenKind::kMinus || token.kind == TokenKind::kDoubleMinus) {
        op = UnaryOp::kNegate;
      } else if (token.kind == TokenKind::kPlus) {
        op = UnaryOp::kPlus;
      } else {
        break;
      }
      if (!nesting.enter()) return too_deep();
      prefixes.emplace_back(op, token.span.begin);
      if (token.kind == TokenKind::kDoubleMinus) {
        keep_second_character(TokenKind::kMinus);
      } else {
        advance();
      }
    }
    ExprNode operand;
    if (!prefixes.empty() && prefixes.back().first == UnaryOp::kNegate && at(TokenKind::kInteger) &&
        peek().integer == kIntegerMagnitudeLimit) {
      operand = make_expression(ExprKind::kLiteral, SourceSpan{prefixes.back().second, peek().span.end});
      operand->literal_kind = LiteralKind::kInteger;
      operand->int_value = std::numeric_limits<std::int64_t>::min();
      advance();
      prefixes.pop_back();
      // Property access still applies to the joined literal, since parse_postfix is skipped on
      // this path.
      VLM_ASSIGN(operand, parse_property_chain(std::move(operand)));
    } else {
      VLM_ASSIGN(operand, parse_postfix());
    }
    // Walks the prefixes from last to first, so the prefix written first ends up outermost.
    for (auto prefix = prefixes.rbegin(); prefix != prefixes.rend(); ++prefix) {
      ExprNode node = make_expression(ExprKind::kUnary, SourceSpan{prefix->second, operand->span.end});
      node->unary_op = prefix->first;
      node->children.push_back(std::move(operand));
      operand = std::move(node);
    }
    return operand;
  }

  Result<ExprNode> parse_postfix() {
    VLM_ASSIGN(ExprNode subject, parse_atom());
    return parse_property_chain(std::move(subject));
  }

  // subject.key.key ...
  Result<ExprNode> parse_property_chain(ExprNode subject) {
    // `a.b.c` becomes Property(c, Property(b, a)), and each dot takes a level. Keys may be
    // keywords, since they are read with expect_name.
    Nesting nesting(depth_);
    while (at(TokenKind::kDot)) {
      if (!nesting.enter()) return too_deep();
      advance();
      VLM_ASSIGN(std::string key, expect_name("a property key"));
      ExprNode node = make_expression(ExprKind::kProperty, SourceSpan{subject->span.begin, last_end()});
      node->name = std::move(key);
      node->children.push_back(std::move(subject));
      subject = std::move(node);
    }
    return subject;
  }

  // Values at or above kIntegerMagnitudeLimit are refused here. Only parse_unary, which joins such
  // a value with a minus, accepts the limit itself.
  Result<ExprNode> parse_integer_literal() {
    const Token& token = peek();
    if (token.kind != TokenKind::kInteger) return syntax_error("an integer");
    if (token.integer >= kIntegerMagnitudeLimit) return error_at(token, "integer literal out of range");
    ExprNode node = make_expression(ExprKind::kLiteral, token.span);
    node->literal_kind = LiteralKind::kInteger;
    node->int_value = static_cast<std::int64_t>(token.integer);
    advance();
    return node;
  }

  // A parenthesized expression returns its inner node with no node of its own, so its span leaves
  // out the parentheses. The parenthesis takes its level through parse_expression.
  Result<ExprNode> parse_atom() {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::kInteger:
        return parse_integer_literal();
      case TokenKind::kFloat: {
        ExprNode node = make_expression(ExprKind::kLiteral, token.span);
        node->literal_kind = LiteralKind::kFloat;
        node->float_value = advance().number;
        return node;
      }
      case TokenKind::kString: {
        ExprNode node = make_expression(ExprKind::kLiteral, token.span);
        node->literal_kind = LiteralKind::kString;
        node->name = advance().value;
        return node;
      }
      case TokenKind::kParameter: {
        ExprNode node = make_expression(ExprKind::kParameter, token.span);
        node->name = advance().value;
        return node;
      }
      case TokenKind::kLeftBracket:
        return parse_list();
      case TokenKind::kLeftParen: {
        advance();
        VLM_ASSIGN(ExprNode inner, parse_expression());
        VLM_TRY(expect(TokenKind::kRightParen, "\")\""));
        return inner;
      }
      case TokenKind::kName:
        return parse_name_atom();
      default:
        return syntax_error("an expression");
    }
  }

  // Quoted names skip all keyword handling and become a call or a variable. CASE is checked before
  // unsupported keywords are refused. EXISTS starts a subquery only when "{" follows it.
  Result<ExprNode> parse_name_atom() {
    const Token& token = peek();
    if (!token.quoted) {
      if (is_keyword(token, "CASE")) return parse_case();
      VLM_TRY(refuse_unsupported());
      if (is_keyword(token, "EXISTS") && peek(1).kind == TokenKind::kLeftBrace) return parse_exists();
      if (is_keyword(token, "TRUE") || is_keyword(token, "FALSE")) {
        ExprNode node = make_expression(ExprKind::kLiteral, token.span);
        node->literal_kind = LiteralKind::kBool;
        node->bool_value = is_keyword(advance(), "TRUE");
        return node;
      }
      if (is_keyword(token, "NULL")) {
        ExprNode node = make_expression(ExprKind::kLiteral, token.span);
        node->literal_kind = LiteralKind::kNull;
        advance();
        return node;
      }
      if (is_reserved_word(token.value)) return syntax_error("an expression");
    }
    // Any name directly followed by "(" is a function call, quoted or not.
    if (peek(1).kind == TokenKind::kLeftParen) return parse_call();
    ExprNode node = make_expression(ExprKind::kVariable, token.span);
    node->name = advance().value;
    return node;
  }

  // name(args), name(DISTINCT x), count(*)
  Result<ExprNode> parse_call() {
    // The function name and the "(" are taken unchecked, since parse_name_atom saw both. The name
    // is matched against COUNT without regard to case, and `count(*)` becomes a node with no
    // children. DISTINCT forces at least one argument; otherwise `f()` has none.
    const Token& name = advance();
    ExprNode node = make_expression(ExprKind::kFunction, name.span);
    node->name = name.value;
    advance();  // (
    if (equals_ignoring_case(node->name, "COUNT") && at(TokenKind::kStar) &&
        peek(1).kind == TokenKind::kRightParen) {
      advance();
      advance();
      node->kind = ExprKind::kCountStar;
      node->span.end = last_end();
      return node;
    }
    node->distinct = accept_keyword("DISTINCT");
    if (node->distinct || !at(TokenKind::kRightParen)) {
      do {
        VLM_ASSIGN(ExprNode argument, parse_expression());
        node->children.push_back(std::move(argument));
      } while (accept(TokenKind::kComma));
    }
    VLM_TRY(expect(TokenKind::kRightParen, node->children.empty() ? "an expression or \")\"" : "\",\" or \")\""));
    node->span.end = last_end();
    return node;
  }

  // CASE [operand] WHEN a THEN b [WHEN ...] [ELSE c] END
  Result<ExprNode> parse_case() {
    Nesting nesting(depth_);
    if (!nesting.enter()) return too_deep();
    // Children are laid out as the optional operand, then each WHEN and THEN in pairs, then the
    // optional ELSE; the two flags say which ends are present. For example, `CASE x WHEN 1 THEN
    // 'a' ELSE 'b' END` gives x, 1, 'a', 'b' with both flags set.
    ExprNode node = make_expression(ExprKind::kCase, peek().span);
    advance();  // CASE
    if (!at_keyword("WHEN")) {
      VLM_ASSIGN(ExprNode operand, parse_expression());
      node->children.push_back(std::move(operand));
      node->case_operand = true;
    }
    // At least one WHEN is required.
    if (!at_keyword("WHEN")) return syntax_error("WHEN");
    while (accept_keyword("WHEN")) {
      VLM_ASSIGN(ExprNode when, parse_expression());
      VLM_TRY(expect_keyword("THEN"));
      VLM_ASSIGN(ExprNode then, parse_expression());
      node->children.push_back(std::move(when));
      node->children.push_back(std::move(then));
    }
    if (accept_keyword("ELSE")) {
      VLM_ASSIGN(ExprNode otherwise, parse_expression());
      node->children.push_back(std::move(otherwise));
      node->case_else = true;
    }
    VLM_TRY(expect_keyword("END"));
    node->span.end = last_end();
    return node;
  }

  Result<ExprNode> parse_list() {
    // `[]` gives an empty list. Items are separated by commas, and a comma must be followed by
    // another item.
    ExprNode node = make_expression(ExprKind::kList, peek().span);
    advance();  // [
    if (!at(TokenKind::kRightBracket)) {
      do {
        VLM_ASSIGN(ExprNode item, parse_expression());
        node->children.push_back(std::move(item));
      } while (accept(TokenKind::kComma));
    }
    VLM_TRY(expect(TokenKind::kRightBracket, "\",\" or \"]\""));
    node->span.end = last_end();
    return node;
  }

  // EXISTS { [MATCH] pattern, ... [WHERE expr] }
  Result<ExprNode> parse_exists() {
    // The caller saw EXISTS followed by "{", so both are taken unchecked. MATCH is optional inside
    // the braces. The subquery's MatchClause is built by the same code as a top-level MATCH, and
    // the node's span runs from EXISTS to "}".
    Nesting nesting(depth_);
    if (!nesting.enter()) return too_deep();
    ExprNode node = make_expression(ExprKind::kExists, peek().span);
    advance();  // EXISTS
    advance();  // {
    auto match = std::make_unique<MatchClause>();
    match->span.begin = peek().span.begin;
    accept_keyword("MATCH");
    VLM_TRY(parse_patterns_and_where(*match));
    match->span.end = last_end();
    if (!at(TokenKind::kRightBrace)) {
      // Unsupported keywords are reported first, then clauses that would start a pipeline;
      // anything else gets the generic error.
      VLM_TRY(refuse_unsupported());
      // A subquery holds one MATCH: pipelines stop at its brace.
      for (const std::string_view clause : {"WITH", "UNWIND", "CALL", "OPTIONAL", "MATCH"}) {
        if (at_keyword(clause)) {
          return query_error(code::kQueryUnsupported, std::string(clause) + " is not supported inside EXISTS { }",
                             text_, peek().span);
        }
      }
      return syntax_error("\"}\"");
    }
    advance();
    node->subquery = std::move(match);
    node->span.end = last_end();
    return node;
  }

  // A view of the caller's query text; spans and error messages index into it, so the text must
  // outlive the parser.
  std::string_view text_;
  std::vector<Token> tokens_;
  // The kind of each token as lexed, before keep_second_character changed any.
  std::vector<TokenKind> written_kinds_;
  // Index of the current token; it is never moved past the last token.
  std::size_t position_ = 0;
  // The nesting levels currently held, taken and given back only through Nesting.
  std::uint32_t depth_ = 0;
};

}  // namespace

Result<Query> parse_query(std::string_view text) {
  // Lexing errors are returned as they are; the parser is a temporary that lives only for this one
  // parse.
  VLM_ASSIGN(std::vector<Token> tokens, tokenize(text));
  return Parser(text, std::move(tokens)).parse_query();
}

}  // namespace velmora::query
