#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "eval/eval.hpp"

namespace {

using namespace kl::eval;

struct Case {
    std::string text;
    std::string expected;  // "=" + result or "!" + message
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class Interpolates : public ::testing::TestWithParam<Case> {};

TEST_P(Interpolates, MixedText) {
    EvalContext ctx;
    ctx.inputs = {{"name", "shop"}, {"env_name", "prod"}, {"a", "x"}, {"x", "q}"}};
    const auto r = interpolate(GetParam().text, ctx);
    EXPECT_EQ(r.ok ? "=" + r.text : "!" + r.error.message(), GetParam().expected) << GetParam().text;
    if (!r.ok) {
        EXPECT_TRUE(r.text.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interpolates,
    ::testing::Values(
        Case{"", "="},
        Case{"plain text, no units", "=plain text, no units"},
        Case{"db-${input.name}-${input.env_name}", "=db-shop-prod"},
        Case{"${input.name}${input.env_name}", "=shopprod"},
        Case{"$x, a trailing $", "=$x, a trailing $"},
        Case{"{plain} and }} {{", "={plain} and }} {{"},
        Case{"$${input.name}", "=$shop"},
        Case{"é ${ upper(input.name) } ü", "=é SHOP ü"},
        Case{"host=${ default(input.missing_ok, 'x') }", "!unknown namespace path: input.missing_ok"},
        Case{"abc ${input.name", "!malformed template: unmatched `${` at byte 4"},
        Case{"${input.name} ${", "!malformed template: unmatched `${` at byte 14"},
        Case{"${ replace(input.x, '}', '') }",
             "!parse failed: lex error: unterminated string literal at offset 20"},
        Case{"${ 'a{' }", "!malformed template: unmatched `${` at byte 0"},
        Case{"${ concat(${input.a}) }", "!parse failed: lex error: unexpected character '$' at offset 10"},
        Case{"ok ${input.name} then ${input.nope}", "!unknown namespace path: input.nope"},
        Case{"x ${}", "!parse failed: expected expression, found \"RBrace\" at offset 2"},
        Case{"prefix ${ foo } suffix", "!parse failed: unknown namespace \"foo\" at offset 3"},
        Case{"${ { } }", "!parse failed: expected expression, found \"LBrace\" at offset 3"},
        Case{"${'a\\qb'}", "!parse failed: lex error: invalid escape sequence \"\\\\q\" at offset 4"},
        Case{"${ 99999999999999999999 }",
             "!parse failed: lex error: invalid number literal \"99999999999999999999\" at offset 3"},
        Case{"${ if(true) }", "!parse failed: `if` expects 3 arguments (cond, then, else), got 1 at offset 3"}));

TEST(RenderReflang, GivesTheTextOrTheMessage) {
    EvalContext ctx;
    ctx.inputs = {{"name", "shop"}};
    const auto ok = render_reflang(ctx, "n=${input.name}");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, "n=shop");
    const auto bad = render_reflang(ctx, "${input.missing}");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "unknown namespace path: input.missing");
}

TEST(Interpolation, InvalidUtf8PassesThroughUnchanged) {
    EvalContext ctx;
    ctx.inputs = {{"v", "\xff\xfe"}};
    const std::string text = "a\xc3(${input.v}\x80z";
    const auto r = interpolate(text, ctx);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "a\xc3(\xff\xfe\x80z");
}

}  // namespace
