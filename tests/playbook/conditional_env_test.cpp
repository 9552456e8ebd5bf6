// Conditional environment entries: case selection, merging across blocks,
// and warnings and log events that never carry a value.

#include <gtest/gtest.h>

#include "playbook/v3/conditional/evaluator.hpp"
#include "playbook/v3/template_io.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::conditional {
namespace {

using Cases = std::map<std::string, std::map<std::string, std::string>>;
using playbook::v3::ConditionalEnv;

// The same text filters the capture and builds the expected log lines, so a renamed log target has
// to be changed in one place only.
const char* const kTarget = "kestrolane::playbook::v3::conditional::evaluator";

// Inputs shared by the tests below. `tier` is capitalised so that exact matching can be told from
// case folding, and the two secret texts differ so that a search can find either one. Neither
// `missing` nor `nope` is defined, so an expression naming one of them fails once it is evaluated.
eval::EvalContext context() {
    eval::EvalContext ctx;
    ctx.inputs = {{"mode", "prod"}, {"tier", "Gold"}, {"db_password", "s3cr3t-value"}, {"other", "0ther-s3cret"}};
    return ctx;
}

TEST(ConditionalEnv, ChosenCasesMergeByNameWithTheLaterBlockWinning) {
    const std::vector<ConditionalEnv> blocks = {
        {"${input.mode}", Cases{{"prod", {{"Z_LEVEL", "warn"}, {"A_URL", "https://${input.mode}.example"}}},
                                {"dev", {{"Z_LEVEL", "debug"}}}}},
        {"${input.mode}", Cases{{"prod", {{"Z_LEVEL", "error"}, {"A_URL", "https://prod.example"}}}}},
        {"fixed", Cases{{"fixed", {}}}},  // a matching case without variables adds nothing
    };
    kl::test::LogCapture log({kTarget});
    ConditionalEnvOutcome out = resolve_conditional_env(blocks, context());
    EXPECT_EQ(out.env, (std::map<std::string, std::string>{{"A_URL", "https://prod.example"}, {"Z_LEVEL", "error"}}));
    // The same value again is no collision; a different one is, once.
    EXPECT_EQ(out.warnings, std::vector<std::string>{"conditional_env[1] key `Z_LEVEL` overrides the value an earlier block set"});
    EXPECT_EQ(log.text(), std::string("warning ") + kTarget +
                              " conditional_env: key collision, later block wins block_index=1 key=\"Z_LEVEL\"\n");
}

// `Gold` equals neither `gold` nor `silver`, so no variable is set and the call still succeeds.
// The `silver` case names an undefined input, so evaluating it would throw instead of warning.
TEST(ConditionalEnv, NoMatchingCaseOnlyWarnsAndNeverEvaluatesOtherCases) {
    const std::vector<ConditionalEnv> blocks = {
        {"${input.tier}", Cases{{"gold", {{"X", "1"}}}, {"silver", {{"X", "${input.missing}"}}}}},
        {"${input.mode}", Cases{}},
    };
    kl::test::LogCapture log({kTarget});
    ConditionalEnvOutcome out = resolve_conditional_env(blocks, context());
    EXPECT_TRUE(out.env.empty());
    // The warning quotes the `when` expression as written, not the `Gold` it resolved to. Case
    // names appear in the sorted order of the map, and an empty map shows as [].
    EXPECT_EQ(out.warnings, (std::vector<std::string>{
                                "conditional_env[0] when=`${input.tier}` \u2014 no matching case (available: [\"gold\", \"silver\"])",
                                "conditional_env[1] when=`${input.mode}` \u2014 no matching case (available: [])"}));
    EXPECT_EQ(log.text(), std::string("warning ") + kTarget +
                              " conditional_env: no matching case for resolved value block_index=0 when=\"${input.tier}\"\n" +
                              "warning " + kTarget +
                              " conditional_env: no matching case for resolved value block_index=1 when=\"${input.mode}\"\n");
}

TEST(ConditionalEnv, ResolvedAndReplacedValuesNeverReachWarningsOrLogs) {
    // Three places where a value could leak: a `when` that resolves to a secret and matches no
    // case, then a replaced value and the value replacing it. They give two warnings, one for the
    // missing case and one for the collision.
    const std::vector<ConditionalEnv> blocks = {
        {"${input.db_password}", Cases{{"nope", {}}}},
        {"on", Cases{{"on", {{"DB_PASSWORD", "${input.db_password}"}}}}},
        {"on", Cases{{"on", {{"DB_PASSWORD", "${input.other}"}}}}},
    };
    kl::test::LogCapture log({kTarget});
    ConditionalEnvOutcome out = resolve_conditional_env(blocks, context());
    EXPECT_EQ(out.env.at("DB_PASSWORD"), "0ther-s3cret");
    ASSERT_EQ(out.warnings.size(), 2u);
    for (const std::string& text : {out.warnings[0], out.warnings[1], log.text()}) {
        EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
        EXPECT_EQ(text.find("0ther-s3cret"), std::string::npos) << text;
    }
}

// In the second case block 0 has a valid variable before block 1 fails; the exception means the
// caller gets no partial outcome.
TEST(ConditionalEnv, FailuresEndTheCallWithNothingGathered) {
    struct Case {
        std::vector<ConditionalEnv> blocks;
        std::string message;
        std::size_t causes;  // an evaluation failure carries the language's error as its cause
    };
    const Case cases[] = {
        {{{"${input.nope}", Cases{}}}, "eval failed: ", 1},
        {{{"on", Cases{{"on", {{"A", "ok"}}}}}, {"on", Cases{{"on", {{"B", "${input.nope}"}}}}}}, "eval failed: ", 1},
        {{{"on", Cases{{"on", {{"", "x"}, {"A", "1"}}}}}}, "malformed cases: conditional_env[0] case `on` has empty env key", 0},
    };
    for (const auto& c : cases) {
        auto chain = kl::test::error_chain([&] { resolve_conditional_env(c.blocks, context()); });
        ASSERT_EQ(chain.size(), 1 + c.causes);
        EXPECT_EQ(chain.front().rfind(c.message, 0), 0u) << chain.front();
        if (c.causes) {
            // The chain runs from the outermost error to its cause, and the outer message is the
            // prefix plus the cause's full text.
            EXPECT_EQ("eval failed: " + chain.back(), chain.front());
        }
    }
    // An empty name in a case that is not chosen is never looked at.
    EXPECT_NO_THROW(resolve_conditional_env({{"on", Cases{{"off", {{"", "x"}}}}}}, context()));

    // The evaluation failure keeps the reference language's error as its payload.
    try {
        resolve_conditional_env({{"${input.nope}", Cases{}}}, context());
        FAIL();
    } catch (const kl::Error& e) {
        const auto* payload = e.payload<ConditionalEnvError>();
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->kind, ConditionalEnvError::Kind::EvalFailed);
        EXPECT_EQ(e.message(), "eval failed: " + payload->eval.message());
    }
}

TEST(ConditionalEnv, BlocksOfATemplatesRuntimeSection) {
    // The URL is quoted because bare braces inside a flow mapping would be read as YAML structure
    // rather than as part of the expression.
    const playbook::v3::TemplateV3 t = playbook::v3::read_template_text(
        "spec: \"3\"\n"
        "identity: {slug: demo, name: Demo, archetype: worker, app_version: '1', family: tools,\n"
        "           links: {repo: 'https://github.com/me/demo'}}\n"
        "image: demo:1\n"
        "runtime:\n"
        "  conditional_env:\n"
        "    - when: \"${input.mode}\"\n"
        "      cases:\n"
        "        prod: {LOG: warn, URL: \"https://${input.mode}.example\"}\n"
        "        dev: {LOG: debug}\n");
    ASSERT_TRUE(t.runtime.has_value());
    ConditionalEnvOutcome out = resolve_conditional_env(t.runtime->conditional_env, context());
    EXPECT_EQ(out.env, (std::map<std::string, std::string>{{"LOG", "warn"}, {"URL", "https://prod.example"}}));
    EXPECT_TRUE(out.warnings.empty());
}

// Both spellings exist as cases, so a lookup that folded case could pick `lower`; only an exact
// one is sure to give `g`.
TEST(ConditionalEnv, CaseTextsMatchExactlyAndCaseSensitively) {
    ConditionalEnvOutcome out =
        resolve_conditional_env({{"${input.tier}", Cases{{"Gold", {{"T", "g"}}}, {"gold", {{"T", "lower"}}}}}}, context());
    EXPECT_EQ(out.env.at("T"), "g");
    EXPECT_TRUE(out.warnings.empty());
}

}  // namespace
}  // namespace kl::conditional
