// The question for one playbook variable, with answers given in advance:
// which questions are asked, which answer comes back, when the pattern
// warning shows.

#include <gtest/gtest.h>

#include "cli/commands/apply.hpp"
#include "playbook/v1_playbook.hpp"
#include "prompt/prompt.hpp"
#include "support/support.hpp"

namespace {

using kl::playbook::v1::EnvVarSpec;
using kl::prompt::ScriptedPrompt;

// Each case runs one prompt against scripted answers and compares four things: the value returned,
// the questions in order, the text shown and whether every answer was used.
TEST(PromptPlaybookVariable, QuestionsAnswersAndPatternWarnings) {
    struct Case {
        const char* what;
        EnvVarSpec spec;
        std::vector<std::string> answers;
        std::string want;
        std::vector<std::string> asked;
        // The loop puts "  NAME ()\n" in front of this, so an empty string means that nothing but
        // the heading was shown.
        std::string shown;  // after the heading line
    };
    // The shown text is compared character by character, so colour codes in it would break the
    // comparison.
    const kl::test::ScopedEnv plain("NO_COLOR", std::string("1"));
    // The text quotes the pattern itself, so it fits only the cases whose pattern is [0-9].
    const std::string warning = "    Warning: Value doesn't match expected pattern: [0-9]\n";
    // An empty answer takes a plain default ("80"), but after "y" on a secret it is the new value,
    // so "d" becomes "". The pattern may match anywhere in the value: "a1b" passes, "abc" warns
    // and is still returned.
    const Case cases[] = {
        {"plain, empty default", {"", std::nullopt, false, std::nullopt}, {""}, "", {"    Value []: "}, ""},
        {"plain, default taken", {"", std::string("80"), false, std::nullopt}, {""}, "80", {"    Value [80]: "}, ""},
        {"secret keeps its default", {"", std::string("d"), true, std::nullopt}, {"n"}, "d",
         {"    Change from default? [y/N] "}, ""},
        {"secret changed to empty", {"", std::string("d"), true, std::nullopt}, {"y", ""}, "",
         {"    Change from default? [y/N] ", "    New value: "}, ""},
        {"secret without default", {"", std::nullopt, true, std::nullopt}, {"s3"}, "s3", {"    Value: "}, ""},
        {"no digit warns", {"", std::nullopt, false, std::string("[0-9]")}, {"abc"}, "abc", {"    Value []: "},
         warning},
        {"digit anywhere matches", {"", std::nullopt, false, std::string("[0-9]")}, {"a1b"}, "a1b",
         {"    Value []: "}, ""},
        {"empty is never checked", {"", std::nullopt, true, std::string("[0-9]")}, {""}, "", {"    Value: "}, ""},
        {"broken pattern is ignored", {"", std::nullopt, false, std::string("([")}, {"x"}, "x", {"    Value []: "},
         ""},
    };
    for (const Case& c : cases) {
        ScriptedPrompt prompt(c.answers);
        std::string shown;
        const std::string got = kl::cli::apply::prompt_playbook_variable(
            prompt, [&](std::string_view t) { shown += t; }, "NAME", c.spec);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(prompt.asked(), c.asked) << c.what;
        EXPECT_EQ(shown, "  NAME ()\n" + c.shown) << c.what;
        EXPECT_EQ(prompt.remaining(), 0u) << c.what;
    }
}

}  // namespace
