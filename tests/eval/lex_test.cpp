/*
 * Runs the lexer on single `${...}` units and checks either the full token list with its offsets
 * or the error's kind, position and wording. Successful results pass through describe, which
 * flattens the tokens into one line so that a table row can hold them. Failed results must carry
 * no tokens. Offsets are byte positions, with the end exclusive, in both tokens and errors.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "eval/reflang/lex.hpp"

namespace {

using kl::eval::reflang::lex;
using kl::eval::reflang::LexErrorKind;

// Tokens as "Debug@start-end" joined by spaces: compact to compare in tables.
std::string describe(const std::vector<kl::eval::reflang::Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        // The debug form escapes quotes and control characters, so a string token cannot blur the
        // borders between entries.
        out += t.debug_form() + "@" + std::to_string(t.start) + "-" + std::to_string(t.end);
    }
    return out;
}

struct LexCase {
    std::string text;
    std::string tokens;
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << c.text; }

class LexTokens : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTokens, ProducesTokensWithOffsets) {
    const auto& c = GetParam();
    const auto r = lex(c.text);
    ASSERT_TRUE(r.ok) << r.error.message();
    EXPECT_EQ(describe(r.tokens), c.tokens);
}

// Lexing stops at the first closing brace outside a string, so the "b}" after `${a}` is not read.
// Offsets span the source and not the decoded text: 'it\'s' covers 2 to 9, seven bytes, for a
// four-character value, and é counts as two bytes. Keywords match whole words in lower case, so
// True and containsX are identifiers. There is no fraction token: 1.5 becomes a number, a dot and
// a number. After an identifier and a colon the rest is taken raw, quotes included, except that a
// leading parenthesis becomes its own token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexTokens,
    ::testing::ValuesIn(std::vector<LexCase>{
        LexCase{"${}", "Dollar@0-1 LBrace@1-2 RBrace@2-3"},
        LexCase{"${ }", "Dollar@0-1 LBrace@1-2 RBrace@3-4"},
        LexCase{"${a}b}", "Dollar@0-1 LBrace@1-2 Ident(\"a\")@2-3 RBrace@3-4"},
        LexCase{"${ 'a}b' }", "Dollar@0-1 LBrace@1-2 StrLit(\"a}b\")@3-8 RBrace@9-10"},
        LexCase{"${007}", "Dollar@0-1 LBrace@1-2 NumLit(7)@2-5 RBrace@5-6"},
        LexCase{"${-5}", "Dollar@0-1 LBrace@1-2 NumLit(-5)@2-4 RBrace@4-5"},
        LexCase{"${1.5}", "Dollar@0-1 LBrace@1-2 NumLit(1)@2-3 Dot@3-4 NumLit(5)@4-5 RBrace@5-6"},
        LexCase{"${8a}", "Dollar@0-1 LBrace@1-2 NumLit(8)@2-3 Ident(\"a\")@3-4 RBrace@4-5"},
        LexCase{"${9223372036854775807}", "Dollar@0-1 LBrace@1-2 NumLit(9223372036854775807)@2-21 RBrace@21-22"},
        LexCase{"${-9223372036854775808}",
                "Dollar@0-1 LBrace@1-2 NumLit(-9223372036854775808)@2-22 RBrace@22-23"},
        LexCase{"${True FALSE containsX}",
                "Dollar@0-1 LBrace@1-2 Ident(\"True\")@2-6 Ident(\"FALSE\")@7-12 Ident(\"containsX\")@13-22 "
                "RBrace@22-23"},
        LexCase{"${true false contains}",
                "Dollar@0-1 LBrace@1-2 BoolLit(true)@2-6 BoolLit(false)@7-12 ContainsKw@13-21 RBrace@21-22"},
        LexCase{"${a==b!=c}",
                "Dollar@0-1 LBrace@1-2 Ident(\"a\")@2-3 Eq@3-5 Ident(\"b\")@5-6 NotEq@6-8 Ident(\"c\")@8-9 "
                "RBrace@9-10"},
        LexCase{"${f(x,y)}",
                "Dollar@0-1 LBrace@1-2 Ident(\"f\")@2-3 LParen@3-4 Ident(\"x\")@4-5 Comma@5-6 Ident(\"y\")@6-7 "
                "RParen@7-8 RBrace@8-9"},
        // Raw provider argument: blanks after the colon skipped, trailing blank kept.
        LexCase{"${vault:  secret/data#key }",
                "Dollar@0-1 LBrace@1-2 Ident(\"vault\")@2-7 Colon@7-8 StrLit(\"secret/data#key \")@10-26 "
                "RBrace@26-27"},
        LexCase{"${v:'q' \"x\"}",
                "Dollar@0-1 LBrace@1-2 Ident(\"v\")@2-3 Colon@3-4 StrLit(\"'q' \\\"x\\\"\")@4-11 RBrace@11-12"},
        LexCase{"${v:(a}",
                "Dollar@0-1 LBrace@1-2 Ident(\"v\")@2-3 Colon@3-4 LParen@4-5 StrLit(\"a\")@5-6 RBrace@6-7"},
        // A colon after a string does not start a raw argument.
        LexCase{"${'s':a b}",
                "Dollar@0-1 LBrace@1-2 StrLit(\"s\")@2-5 Colon@5-6 Ident(\"a\")@6-7 Ident(\"b\")@8-9 RBrace@9-10"},
        LexCase{"${'it\\'s'}", "Dollar@0-1 LBrace@1-2 StrLit(\"it's\")@2-9 RBrace@9-10"},
        LexCase{"${\"a'b\\n\\t\\r\\$\\\\\"}",
                "Dollar@0-1 LBrace@1-2 StrLit(\"a'b\\n\\t\\r$\\\\\")@2-17 RBrace@17-18"},
        LexCase{"${'é{$'}", "Dollar@0-1 LBrace@1-2 StrLit(\"é{$\")@2-8 RBrace@8-9"},
        LexCase{"${\t\n\f\r{}", "Dollar@0-1 LBrace@1-2 LBrace@6-7 RBrace@7-8"}}));

struct LexFailure {
    std::string text;
    LexErrorKind kind;
    // Where the offending part begins: the opening quote, the backslash or the first digit or
    // sign, and 0 when the expression is never closed.
    std::size_t offset;
    std::string message;
};

void PrintTo(const LexFailure& c, std::ostream* os) { *os << c.text; }

class LexErrors : public ::testing::TestWithParam<LexFailure> {};

TEST_P(LexErrors, ReportsKindOffsetAndMessage) {
    const auto& c = GetParam();
    const auto r = lex(c.text);
    ASSERT_FALSE(r.ok) << describe(r.tokens);
    // Tokens read before the error are dropped, so a caller cannot parse a partial list by
    // mistake.
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_EQ(r.error.kind, c.kind);
    EXPECT_EQ(r.error.offset, c.offset);
    EXPECT_EQ(r.error.message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LexErrors,
    ::testing::ValuesIn(std::vector<LexFailure>{
        LexFailure{"", LexErrorKind::UnexpectedChar, 0, "unexpected character '\\0' at offset 0"},
        LexFailure{"ab", LexErrorKind::UnexpectedChar, 0, "unexpected character 'a' at offset 0"},
        LexFailure{"$", LexErrorKind::UnexpectedChar, 0, "unexpected character '$' at offset 0"},
        LexFailure{"é{", LexErrorKind::UnexpectedChar, 0, "unexpected character 'é' at offset 0"},
        LexFailure{"${", LexErrorKind::UnterminatedExpression, 0, "unterminated `${...}` expression at offset 0"},
        LexFailure{"${ a", LexErrorKind::UnterminatedExpression, 0, "unterminated `${...}` expression at offset 0"},
        LexFailure{"${v: abc", LexErrorKind::UnterminatedExpression, 0,
                   "unterminated `${...}` expression at offset 0"},
        LexFailure{"${ 'abc }", LexErrorKind::UnterminatedString, 3, "unterminated string literal at offset 3"},
        LexFailure{"${ - 1}", LexErrorKind::UnexpectedChar, 3, "unexpected character '-' at offset 3"},
        LexFailure{"${ +1}", LexErrorKind::UnexpectedChar, 3, "unexpected character '+' at offset 3"},
        LexFailure{"${ a = b}", LexErrorKind::UnexpectedChar, 5, "unexpected character '=' at offset 5"},
        LexFailure{"${ !a}", LexErrorKind::UnexpectedChar, 3, "unexpected character '!' at offset 3"},
        LexFailure{"${ x ${y}}", LexErrorKind::UnexpectedChar, 5, "unexpected character '$' at offset 5"},
        LexFailure{"${ café }", LexErrorKind::UnexpectedChar, 6, "unexpected character 'é' at offset 6"},
        LexFailure{"${ \x01 }", LexErrorKind::UnexpectedChar, 3, "unexpected character '\\u{1}' at offset 3"},
        LexFailure{"${ '\\'' ' }", LexErrorKind::UnterminatedString, 8, "unterminated string literal at offset 8"},
        LexFailure{"${ 9223372036854775808 }", LexErrorKind::InvalidNumber, 3,
                   "invalid number literal \"9223372036854775808\" at offset 3"},
        LexFailure{"${-9223372036854775809}", LexErrorKind::InvalidNumber, 2,
                   "invalid number literal \"-9223372036854775809\" at offset 2"},
        LexFailure{"${ 'a\\q' }", LexErrorKind::InvalidEscape, 5, "invalid escape sequence \"\\\\q\" at offset 5"},
        LexFailure{"${ 'a\\é' }", LexErrorKind::InvalidEscape, 5, "invalid escape sequence \"\\\\é\" at offset 5"},
        LexFailure{"${ 'a\\", LexErrorKind::InvalidEscape, 5, "invalid escape sequence \"\\\\\" at offset 5"}}));

// The character is shown between apostrophes, so an apostrophe or backslash needs escaping there
// and a double quote does not. The last two inputs lack the opening `${` and so fail on their
// first byte.
TEST(Lex, CharacterQuotingEscapesApostropheAndBackslash) {
    EXPECT_EQ(lex("${ \\ }").error.message(), "unexpected character '\\\\' at offset 3");
    EXPECT_EQ(lex("'x").error.message(), "unexpected character '\\'' at offset 0");
    EXPECT_EQ(lex("\"x").error.message(), "unexpected character '\"' at offset 0");
}

TEST(Lex, ErrorEndCoversTheOffendingPart) {
    const auto r = lex("${ 'a\\é' }");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.end, 8u);  // backslash plus the two bytes of é
    const auto n = lex("${ 99999999999999999999 }");
    // Twenty digits starting at byte 3 end at 23, so the range covers the whole number.
    EXPECT_EQ(n.error.end, 23u);
}

}  // namespace
