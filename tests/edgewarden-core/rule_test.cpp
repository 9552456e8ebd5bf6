// Router rules: results and left-over input, precedence and white space,
// the back-off from typed to generic matchers, and the error kinds with the
// input left where the parse gave up.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "edgewarden-core/rule.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using namespace std::string_view_literals;

std::string show(const RuleExpr& e) {
    using K = RuleExpr::Kind;
    switch (e.kind) {
        case K::host: return "Host(" + e.text + ")";
        case K::host_regexp: return "HostRegexp(" + e.text + ")";
        case K::path: return "Path(" + e.text + ")";
        case K::path_prefix: return "PathPrefix(" + e.text + ")";
        case K::generic: return "Generic[" + e.text + "]";
        case K::not_: return "Not(" + show(e.operands[0]) + ")";
        case K::and_: return "And(" + show(e.operands[0]) + ", " + show(e.operands[1]) + ")";
        case K::or_: return "Or(" + show(e.operands[0]) + ", " + show(e.operands[1]) + ")";
    }
    return "?";
}

// "tree | rest" for a parse, "error: <debug text>" for a failure.
std::string outcome(std::string_view text) {
    auto r = parse_rule(text);
    if (auto* err = std::get_if<RuleParseError>(&r)) return "error: " + err->debug_text();
    const RuleParse& p = std::get<RuleParse>(r);
    return show(p.expr) + " | " + std::string(p.rest);
}

struct RuleCase {
    std::string_view rule;
    const char* expected;
};

TEST(RuleParser, ParsesMatchersOperatorsAndLeavesTheRest) {
    const RuleCase cases[] = {
        {"Host(`a`)", "Host(a) | "},
        {" Host ( ` a ` ) ", "Host( a ) | "},
        {"Host(``)", "Host() | "},
        {"HostRegexp(`{sub:[a-z]+}`)", "HostRegexp({sub:[a-z]+}) | "},
        {"PathPrefix(`/api`) && !Path(`/api/health`)", "And(PathPrefix(/api), Not(Path(/api/health))) | "},
        {"!(Host(`a`) || Host(`b`))", "Not(Or(Host(a), Host(b))) | "},
        {"Host(`a`) && Header(`X-Env`, `prod`)", "And(Host(a), Generic[Header(`X-Env`, `prod`)]) | "},
        {"Method( GET )", "Generic[Method(GET )] | "},
        {"Query(`a=(1)`)", "Generic[Query(`a=(1)`)] | "},
        {"Host(`a`) & Path(`/b`)", "Host(a) | & Path(`/b`)"},
        {"Host(`a`) | Path(`/b`)", "Host(a) | | Path(`/b`)"},
        {"host(`a`)", "Generic[host(`a`)] | "},
        {"Host(`a`) AND Path(`/`)", "Host(a) | AND Path(`/`)"},
        // Typed matchers that do not fit fall back to the generic form.
        {"Host(`a`, `b`)", "Generic[Host(`a`, `b`)] | "},
        {"Host('a')", "Generic[Host('a')] | "},
        {"Host(`a)", "Generic[Host(`a)] | "},
        {"Hostname(`a`)", "Generic[Hostname(`a`)] | "},
        {"HostRegexp(`x`)", "HostRegexp(x) | "},
        {"Größe_1(x)", "Generic[Größe_1(x)] | "},
        // A matcher name is "alphanumeric in the Unicode sense or "_"":
        // Alphabetic (letters, and the marks and symbols the property holds
        // beside them: Devanagari vowel signs, circled letters) or Numeric.
        {"कि(`v`)", "Generic[कि(`v`)] | "},
        {"हिंदी_ा(`v`)", "Generic[हिंदी_ा(`v`)] | "},
        {"Ⓐ(`v`)", "Generic[Ⓐ(`v`)] | "},
        {"ⓩ1(`v`)", "Generic[ⓩ1(`v`)] | "},
        {"Ⅻ²٣(`v`)", "Generic[Ⅻ²٣(`v`)] | "},
        {"Host(`a`) && कि(`v`)", "And(Host(a), Generic[कि(`v`)]) | "},
        // Precedence and left folds.
        {"!Host(`a`) && Host(`b`) || Host(`c`)", "Or(And(Not(Host(a)), Host(b)), Host(c)) | "},
        {"Host(`a`) || Host(`b`) || Host(`c`)", "Or(Or(Host(a), Host(b)), Host(c)) | "},
        {"Host(`a`) && Host(`b`) && Host(`c`)", "And(And(Host(a), Host(b)), Host(c)) | "},
        {"Host(`a`) && (Host(`b`) || Host(`c`))", "And(Host(a), Or(Host(b), Host(c))) | "},
        {"( ( Host(`a`) ) )", "Host(a) | "},
        // Tab, line feed and carriage return are white space between tokens.
        {"Host(`a`)\t&&\nPath(`/`)\r", "And(Host(a), Path(/)) | "},
    };
    for (const RuleCase& c : cases) EXPECT_EQ(outcome(c.rule), c.expected) << c.rule;
}

TEST(RuleParser, ErrorsNameTheKindAndTheInputLeft) {
    const RuleCase cases[] = {
        {"Query(`a=(1`)", R"x(error: Error(Error { input: "`a=(1`)", code: Char }))x"},
        {"Host(`a`) ||", R"x(error: Error(Error { input: "", code: TakeWhile1 }))x"},
        {"!!Host(`a`)", R"x(error: Error(Error { input: "!Host(`a`)", code: TakeWhile1 }))x"},
        {"", R"x(error: Error(Error { input: "", code: TakeWhile1 }))x"},
        {"  \t ", R"x(error: Error(Error { input: "", code: TakeWhile1 }))x"},
        {"Foo", R"x(error: Error(Error { input: "", code: Char }))x"},
        {"Foo  bar", R"x(error: Error(Error { input: "bar", code: Char }))x"},
        {"(Host(`a`)", R"x(error: Error(Error { input: "(Host(`a`)", code: TakeWhile1 }))x"},
        // An operand after an operator is required: no back-off to before it.
        {"Host(`a`) && ", R"x(error: Error(Error { input: "", code: TakeWhile1 }))x"},
        {"Host(`a`) && \"x\"", R"x(error: Error(Error { input: "\"x\"", code: TakeWhile1 }))x"},
        // Form feed and no-break space are not white space here.
        {"Host(`a`) && \fPath(`/`)", R"x(error: Error(Error { input: "\u{c}Path(`/`)", code: TakeWhile1 }))x"},
        {"Host(`a`) || \u00a0Path(`/`)", R"x(error: Error(Error { input: "\u{a0}Path(`/`)", code: TakeWhile1 }))x"},
        {"X(\n", R"x(error: Error(Error { input: "", code: Char }))x"},
        // Characters that do not print are shown by their code point, NUL
        // and the invisible ones included.
        {"Host(`a`) && \0x"sv, R"x(error: Error(Error { input: "\u{0}x", code: TakeWhile1 }))x"},
        {"Host(`a`) && \x01\u200b\u2028x", R"x(error: Error(Error { input: "\u{1}\u{200b}\u{2028}x", code: TakeWhile1 }))x"},
        {"Host(`a`) && \"é\t\\", R"x(error: Error(Error { input: "\"é\t\\", code: TakeWhile1 }))x"},
        // Every space but the ASCII one, private-use and unassigned code
        // points; letters, marks, digits, punctuation and symbols as they are.
        {"Host(`a`) && \u3000\u2009\ue000\U000F0000\U0010FFFF\u0378x",
         R"x(error: Error(Error { input: "\u{3000}\u{2009}\u{e000}\u{f0000}\u{10ffff}\u{378}x", code: TakeWhile1 }))x"},
        {"Host(`a`) && ,é\u0301ß٣€✓ 中x", "error: Error(Error { input: \",é\u0301ß٣€✓ 中x\", code: TakeWhile1 })"},
        // Marks and symbols outside the Alphabetic property end a matcher
        // name: a combining acute accent, a check mark, the virama (्).
        {"e\u0301(x)", "error: Error(Error { input: \"\u0301(x)\", code: Char })"},
        {"✓(x)", R"x(error: Error(Error { input: "✓(x)", code: TakeWhile1 }))x"},
        {"्(x)", R"x(error: Error(Error { input: "्(x)", code: TakeWhile1 }))x"},
    };
    for (const RuleCase& c : cases) EXPECT_EQ(outcome(c.rule), c.expected) << c.rule;
}

TEST(RuleParser, AnErrorNeverCarriesATerminalControl) {
    // A label's rule is the container owner's text.
    for (const auto& hostile : kl::test::ordinary_and_hostile_texts()) {
        const std::string shown = outcome("Host(`a`) && " + hostile.text);
        EXPECT_EQ(kl::test::raw_terminal_control(shown), std::nullopt) << hostile.name;
        EXPECT_EQ(shown.rfind("error: Error(Error { input: ", 0), 0u) << shown;
    }
}

TEST(RuleParser, WholeRuleIsTrimmedAndMayLeaveNothing) {
    EXPECT_EQ(show(parse_whole_rule("  Host(`a`) \n")), "Host(a)");
    EXPECT_EQ(kl::test::error_message([] { parse_whole_rule("Host(`a`) Path(`/b`)"); }),
              "trailing input: Path(`/b`)");
    // What is left over is shown whole, but a character that cannot be seen
    // (a no-break or ideographic space) or could break the line is
    // shown by its code point; quotes and backslashes stand as written.
    EXPECT_EQ(kl::test::error_message([] { parse_whole_rule("Host(`a`)\t\u00a0Path(`/\"b\\`) \u3000\nx"); }),
              R"x(trailing input: \u{a0}Path(`/"b\`) \u{3000}\u{a}x)x");
    EXPECT_EQ(kl::test::error_message([] { parse_whole_rule("\u3000"); }),
              R"x(Error(Error { input: "", code: TakeWhile1 }))x");
}

TEST(RuleParser, DeepNestingFailsInsteadOfExhaustingTheStack) {
    std::string deep(100000, '(');
    deep += "Host(`a`)";
    EXPECT_TRUE(std::holds_alternative<RuleParseError>(parse_rule(deep)));
    std::string fine = std::string(50, '(') + "Host(`a`)" + std::string(50, ')');
    EXPECT_EQ(outcome(fine), "Host(a) | ");
}

TEST(RuleHosts, DepthFirstLeftBeforeRightNegationsIncluded) {
    RuleExpr e = parse_whole_rule(
        "Host(`a`) && !(HostRegexp(`{sub:[a-z]+}.x`) || Path(`/p`)) || Host(`a`) && Header(`h`, `Host(x)`)");
    EXPECT_EQ(rule_hosts(e), (std::vector<std::string>{"a", "{sub:[a-z]+}.x", "a"}));
    EXPECT_EQ(rule_host_patterns(e), (std::vector<std::string>{"{sub:[a-z]+}.x"}));
}

TEST(RuleText, WritesBackAnExpressionThatParsesToTheSameTree) {
    for (const char* rule : {"Host(`a`) && (Host(`b`) || Host(`c`))", "!(Host(`a`) && Path(`/`)) || Method(GET)",
                             "Host(`a`) || (Host(`b`) || Host(`c`))", "!(!Host(`a`))"}) {
        RuleExpr e = parse_whole_rule(rule);
        EXPECT_EQ(parse_whole_rule(rule_text(e)), e) << rule << " -> " << rule_text(e);
    }
}

}  // namespace
}  // namespace kl::edgewarden
