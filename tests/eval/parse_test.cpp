/*
 * Checks the parser's trees and errors for `${...}` units. parse_text runs the lexer and then the
 * parser, and dump turns the resulting tree into a short string that a table can compare. Lexer
 * failures come back as parse errors, so both stages are checked in one way. Token lists built by
 * hand reach the errors that lexed text cannot produce, and the last test covers the nesting
 * limit.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "eval/reflang/lex.hpp"
#include "eval/reflang/parse.hpp"

namespace {

using namespace kl::eval::reflang;

// Walks the tree recursively and writes each node in a fixed form. Literal types are not shown, so
// the number 1 and the string '1' both give lit(1), and a mix-up between them would go unnoticed
// in these tables.
std::string dump(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Literal:
            return "lit(" + e.text + ")";
        case ExprKind::Path: {
            std::string out = std::string("path(") + namespace_word(e.ns);
            for (const auto& s : e.segments) out += "." + s;
            return out + ")";
        }
        case ExprKind::ProviderRead:
            return "read(" + e.text + "|" + e.argument + ")";
        case ExprKind::Call:
        case ExprKind::If: {
            std::string out = (e.kind == ExprKind::If ? std::string("if") : "call " + e.text) + "(";
            // The separator goes before every child but the first, so a call without arguments
            // prints as "call concat()".
            for (std::size_t i = 0; i < e.children.size(); ++i) out += (i ? ", " : "") + dump(e.children[i]);
            return out + ")";
        }
        case ExprKind::Compare: {
            // An operator other than the first two prints as contains, so a new CompareOp needs
            // its own branch here.
            const char* op = e.op == CompareOp::Eq ? " == " : e.op == CompareOp::NotEq ? " != " : " contains ";
            return "(" + dump(e.children[0]) + op + dump(e.children[1]) + ")";
        }
    }
    return "?";
}

ParseResult parse_text(const std::string& text) {
    const auto lexed = lex(text);
    if (!lexed.ok) {
        // Leaves ok untouched and relies on a new ParseResult counting as failed; the row with the
        // unterminated 'a checks this.
        ParseResult r;
        r.error = ParseError::from_lex(lexed.error);
        return r;
    }
    return parse(lexed.tokens);
}

struct TreeCase {
    std::string text;
    std::string tree;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.text; }

class ParseTrees : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ParseTrees, BuildsTheTree) {
    const auto r = parse_text(GetParam().text);
    ASSERT_TRUE(r.ok) << r.error.message();
    EXPECT_EQ(dump(r.expr), GetParam().tree);
}

// What follows a name decides its meaning. With a parenthesis, foo.bar(1) is a call and foo need
// not be a known namespace; even input.x(1) is a call and not a path. Without one, the first word
// must be a namespace. `if` gets a node kind of its own, and a provider argument keeps its
// trailing blank. Numbers arrive already converted, so 007 gives 7 and -0 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTrees,
    ::testing::ValuesIn(std::vector<TreeCase>{
        TreeCase{"${ input }", "path(input)"},
        TreeCase{"${ input.db_name }", "path(input.db_name)"},
        TreeCase{"${self.route.web.port}", "path(self.route.web.port)"},
        TreeCase{"${ foo.bar(1) }", "call foo.bar(lit(1))"},
        TreeCase{"${ random.uuid() }", "call random.uuid()"},
        TreeCase{"${ input.x(1) }", "call input.x(lit(1))"},
        TreeCase{"${ concat() }", "call concat()"},
        TreeCase{"${ if(input.tier == 'prod', 'x', 'y') }", "if((path(input.tier) == lit(prod)), lit(x), lit(y))"},
        TreeCase{"${ lower(upper('a')) != 'b' }", "(call lower(call upper(lit(a))) != lit(b))"},
        TreeCase{"${ input.a contains 'x' }", "(path(input.a) contains lit(x))"},
        TreeCase{"${ f(a.b(), g(1, 2)) }", "call f(call a.b(), call g(lit(1), lit(2)))"},
        TreeCase{"${ vault:kv/app#password}", "read(vault|kv/app#password)"},
        TreeCase{"${ vault: kv/app }", "read(vault|kv/app )"},
        TreeCase{"${ 007 }", "lit(7)"},
        TreeCase{"${ -0 }", "lit(0)"},
        TreeCase{"${ -12 }", "lit(-12)"},
        TreeCase{"${ true }", "lit(true)"},
        TreeCase{"${ 'x y' }", "lit(x y)"}}));

struct ParseFailure {
    std::string text;
    ParseErrorKind kind;
    std::string message;
};

void PrintTo(const ParseFailure& c, std::ostream* os) { *os << c.text; }

class ParseErrors : public ::testing::TestWithParam<ParseFailure> {};

TEST_P(ParseErrors, ReportsMessageWithOffset) {
    const auto r = parse_text(GetParam().text);
    // On an unexpected success the tree is printed, which shows how the text was understood.
    ASSERT_FALSE(r.ok) << dump(r.expr);
    EXPECT_EQ(r.error.kind, GetParam().kind);
    EXPECT_EQ(r.error.message(), GetParam().message);
}

// Comparisons do not chain, so the second == at offset 14 is unexpected, and parentheses belong to
// calls, not to grouping. A call name has at most one dot: input.a.b(1) stops at the parenthesis.
// Arguments are parsed before the separator is checked, so f(a b) complains about the namespace a,
// while f(input b) complains about the missing comma. A wrong argument count for `if` is reported
// at the word itself, offset 5 when nested in x( ). The wording differs between the first dot of a
// path and later ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrors,
    ::testing::ValuesIn(std::vector<ParseFailure>{
        ParseFailure{"${ }", ParseErrorKind::Expected, "expected expression, found \"RBrace\" at offset 3"},
        ParseFailure{"${ foo }", ParseErrorKind::UnknownNamespace, "unknown namespace \"foo\" at offset 3"},
        ParseFailure{"${ foo.bar }", ParseErrorKind::UnknownNamespace, "unknown namespace \"foo\" at offset 3"},
        ParseFailure{"${ Input.a }", ParseErrorKind::UnknownNamespace, "unknown namespace \"Input\" at offset 3"},
        ParseFailure{"${ input.a.b(1) }", ParseErrorKind::Expected, "expected `}`, found \"LParen\" at offset 12"},
        ParseFailure{"${ if(true, 'a') }", ParseErrorKind::IfArity,
                     "`if` expects 3 arguments (cond, then, else), got 2 at offset 3"},
        ParseFailure{"${ x(if()) }", ParseErrorKind::IfArity,
                     "`if` expects 3 arguments (cond, then, else), got 0 at offset 5"},
        ParseFailure{"${ 'a' == 'b' == 'c' }", ParseErrorKind::Expected,
                     "expected `}`, found \"Eq\" at offset 14"},
        ParseFailure{"${ (1) }", ParseErrorKind::Expected, "expected expression, found \"LParen\" at offset 3"},
        ParseFailure{"${ f(1,) }", ParseErrorKind::Expected, "expected expression, found \"RParen\" at offset 7"},
        ParseFailure{"${ f(1 2) }", ParseErrorKind::Expected,
                     "expected `,` or `)`, found \"NumLit(2)\" at offset 7"},
        ParseFailure{"${ f(1 'x') }", ParseErrorKind::Expected,
                     "expected `,` or `)`, found \"StrLit(\\\"x\\\")\" at offset 7"},
        ParseFailure{"${ f(a b) }", ParseErrorKind::UnknownNamespace, "unknown namespace \"a\" at offset 5"},
        ParseFailure{"${ f(input b) }", ParseErrorKind::Expected,
                     "expected `,` or `)`, found \"Ident(\\\"b\\\")\" at offset 11"},
        ParseFailure{"${ input. }", ParseErrorKind::Expected,
                     "expected identifier after `.`, found \"RBrace\" at offset 10"},
        ParseFailure{"${ input.a. }", ParseErrorKind::Expected,
                     "expected identifier in path, found \"RBrace\" at offset 12"},
        ParseFailure{"${ input.a.1 }", ParseErrorKind::Expected,
                     "expected identifier in path, found \"NumLit(1)\" at offset 11"},
        ParseFailure{"${ vault: }", ParseErrorKind::Expected,
                     "expected provider argument, found \"RBrace\" at offset 10"},
        ParseFailure{"${ 'a':b }", ParseErrorKind::Expected, "expected `}`, found \"Colon\" at offset 6"},
        ParseFailure{"${ true true }", ParseErrorKind::Expected,
                     "expected `}`, found \"BoolLit(true)\" at offset 8"},
        ParseFailure{"${ { }", ParseErrorKind::Expected, "expected expression, found \"LBrace\" at offset 3"},
        ParseFailure{"${ 'a }", ParseErrorKind::Lex, "lex error: unterminated string literal at offset 3"}}));

// The lexer always ends with the closing brace, so the remaining failures
// only arise from token lists built by other means.
Token tok(TokenKind kind, std::size_t start, std::string text = {}) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.start = start;
    // Punctuation has no text but still takes one byte, hence the minimum of 1. End-of-input
    // errors report the end of the last token, so this value shows up in the messages below:
    // "input" at 2 ends at 7.
    t.end = start + std::max<std::size_t>(1, t.text.size());
    return t;
}

TEST(ParseTokenLists, FailuresOnlyHandBuiltListsReach) {
    EXPECT_EQ(parse({}).error.message(), "unexpected end of input; expected `$` at offset 0");
    EXPECT_EQ(parse({tok(TokenKind::Dollar, 0), tok(TokenKind::LBrace, 1)}).error.message(),
              "unexpected end of input; expected expression at offset 2");
    EXPECT_EQ(parse({tok(TokenKind::Dollar, 0), tok(TokenKind::LBrace, 1), tok(TokenKind::Ident, 2, "input")})
                  .error.message(),
              "unexpected end of input; expected `}` at offset 7");
    // With the list ending inside a call, the error points back to the open parenthesis at 3 and
    // not to the end of input.
    const auto unmatched = parse({tok(TokenKind::Dollar, 0), tok(TokenKind::LBrace, 1), tok(TokenKind::Ident, 2, "f"),
                                  tok(TokenKind::LParen, 3), tok(TokenKind::StrLit, 4, "x")});
    EXPECT_EQ(unmatched.error.kind, ParseErrorKind::Unmatched);
    EXPECT_EQ(unmatched.error.message(), "unmatched '(' at offset 3");
    // The unit is complete at the closing brace, so a leftover token is an error even though the
    // tree was built.
    const auto trailing = parse({tok(TokenKind::Dollar, 0), tok(TokenKind::LBrace, 1), tok(TokenKind::StrLit, 2, "x"),
                                 tok(TokenKind::RBrace, 5), tok(TokenKind::Comma, 6)});
    EXPECT_EQ(trailing.error.kind, ParseErrorKind::TrailingContent);
    EXPECT_EQ(trailing.error.message(), "unexpected trailing content at offset 6");
    EXPECT_EQ(parse({tok(TokenKind::LBrace, 0)}).error.message(), "expected `$`, found \"LBrace\" at offset 0");
    EXPECT_EQ(parse({tok(TokenKind::Dollar, 0), tok(TokenKind::Dollar, 1)}).error.message(),
              "expected `{`, found \"Dollar\" at offset 1");
}

// Pins the limit from both sides: kMaxNesting nested calls parse, and one more is refused with an
// error. The parser must stop by its own count, since very deep input could otherwise exhaust the
// stack.
TEST(ParseNesting, DeepNestingIsAnErrorNotAStackOverflow) {
    std::string within = "${";
    std::string beyond = "${";
    for (std::size_t i = 0; i < kMaxNesting; ++i) within += "f(";
    for (std::size_t i = 0; i < kMaxNesting + 1; ++i) beyond += "f(";
    within += std::string(kMaxNesting, ')') + "}";
    beyond += std::string(kMaxNesting + 1, ')') + "}";
    EXPECT_TRUE(parse_text(within).ok);
    const auto r = parse_text(beyond);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, ParseErrorKind::TooDeep);
    // Two bytes for "${", two for each accepted "f(", and one for the f of the refused call, so
    // the offset is that of its parenthesis.
    EXPECT_EQ(r.error.offset, 2 + 2 * kMaxNesting + 1);
    // A hundred thousand levels fail the same way instead of crashing.
    std::string huge = "${";
    for (int i = 0; i < 100000; ++i) huge += "f(";
    // The calls are left unclosed, because the depth error must come before the parser gets as far
    // as a missing parenthesis.
    EXPECT_EQ(parse_text(huge + "}").error.kind, ParseErrorKind::TooDeep);
}

}  // namespace
