/*
 * Feeds whole texts, plain parts mixed with `${...}` units, through interpolate and checks the
 * joined result or the error message. It covers how units are found in the text, which offsets the
 * errors report and what the result holds after a failure. render_reflang is checked for its
 * different way of returning errors.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "eval/eval.hpp"

namespace {

using namespace kl::eval;

struct InterpolateCase {
    std::string text;
    std::string expected;  // "=" + result or "!" + message
};

void PrintTo(const InterpolateCase& c, std::ostream* os) { *os << c.text; }

class Interpolates : public ::testing::TestWithParam<InterpolateCase> {};

TEST_P(Interpolates, MixedText) {
    EvalContext ctx;
    ctx.inputs = {{"name", "shop"}, {"env_name", "prod"}, {"a", "x"}, {"x", "q}"}};
    const auto r = interpolate(GetParam().text, ctx);
    EXPECT_EQ(r.ok ? "=" + r.text : "!" + r.error.message(), GetParam().expected) << GetParam().text;
    if (!r.ok) {
        // A failure in a later unit discards the text already built, so callers never see half a
        // result.
        EXPECT_TRUE(r.text.empty());
    }
}

// The unit's end is found by counting braces, even inside quotes. The '}' given to replace
// therefore ends its unit early and leaves an unterminated string at offset 20, and 'a{' leaves
// the unit unmatched. Parse offsets count from the start of the unit, so "x ${}" reports 2, while
// unmatched offsets are bytes of the whole text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Interpolates,
    ::testing::ValuesIn(std::vector<InterpolateCase>{
        InterpolateCase{"", "="},
        InterpolateCase{"plain text, no units", "=plain text, no units"},
        InterpolateCase{"db-${input.name}-${input.env_name}", "=db-shop-prod"},
        InterpolateCase{"${input.name}${input.env_name}", "=shopprod"},
        InterpolateCase{"$x, a trailing $", "=$x, a trailing $"},
        InterpolateCase{"{plain} and }} {{", "={plain} and }} {{"},
        InterpolateCase{"$${input.name}", "=$shop"},
        InterpolateCase{"é ${ upper(input.name) } ü", "=é SHOP ü"},
        InterpolateCase{"host=${ default(input.missing_ok, 'x') }", "!unknown namespace path: input.missing_ok"},
        InterpolateCase{"abc ${input.name", "!malformed template: unmatched `${` at byte 4"},
        InterpolateCase{"${input.name} ${", "!malformed template: unmatched `${` at byte 14"},
        InterpolateCase{"${ replace(input.x, '}', '') }",
             "!parse failed: lex error: unterminated string literal at offset 20"},
        InterpolateCase{"${ 'a{' }", "!malformed template: unmatched `${` at byte 0"},
        InterpolateCase{"${ concat(${input.a}) }", "!parse failed: lex error: unexpected character '$' at offset 10"},
        InterpolateCase{"ok ${input.name} then ${input.nope}", "!unknown namespace path: input.nope"},
        InterpolateCase{"x ${}", "!parse failed: expected expression, found \"RBrace\" at offset 2"},
        InterpolateCase{"prefix ${ foo } suffix", "!parse failed: unknown namespace \"foo\" at offset 3"},
        InterpolateCase{"${ { } }", "!parse failed: expected expression, found \"LBrace\" at offset 3"},
        InterpolateCase{"${'a\\qb'}", "!parse failed: lex error: invalid escape sequence \"\\\\q\" at offset 4"},
        InterpolateCase{"${ 99999999999999999999 }",
             "!parse failed: lex error: invalid number literal \"99999999999999999999\" at offset 3"},
        InterpolateCase{"${ if(true) }", "!parse failed: `if` expects 3 arguments (cond, then, else), got 1 at offset 3"}}));

TEST(RenderReflang, GivesTheTextOrTheMessage) {
    EvalContext ctx;
    ctx.inputs = {{"name", "shop"}};
    const auto ok = render_reflang(ctx, "n=${input.name}");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, "n=shop");
    const auto bad = render_reflang(ctx, "${input.missing}");
    EXPECT_FALSE(bad.ok);
    // Unlike interpolate, which leaves the text empty on failure, this puts the message there, so
    // ok must be checked first.
    EXPECT_EQ(bad.text, "unknown namespace path: input.missing");
}

TEST(Interpolation, InvalidUtf8PassesThroughUnchanged) {
    EvalContext ctx;
    ctx.inputs = {{"v", "\xff\xfe"}};
    // 0xC3 opens a two-byte sequence that "(" does not complete; the bytes must be copied without
    // decoding or replacing them.
    const std::string text = "a\xc3(${input.v}\x80z";
    const auto r = interpolate(text, ctx);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "a\xc3(\xff\xfe\x80z");
}

}  // namespace
