/*
 * Runs the question helpers against a ScriptedPrompt, which hands out prepared answers in order
 * and records the text of each question asked. The tests check both the value returned and the
 * recorded text, so a change in wording fails here as much as a change in parsing. Calls on one
 * prompt share its answers, so adding or removing a call shifts what every later call on it
 * receives. The last two tests cover prompts that cannot get an answer and must throw kl::Error
 * instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "prompt/prompt.hpp"
#include "support/hostile_text.hpp"

using kl::prompt::ScriptedPrompt;

namespace {

TEST(PromptQuestions, ConfirmReadsYesNoAndDefaultAfterAskingAgain) {
    struct Case {
        std::vector<std::string> answers;
        bool default_yes;
        bool expected;
        // Counts repeated questions too: "maybe" is refused and "yes" accepted, which makes 2.
        std::size_t asked;
    };
    // In the last case "yep" is refused, the empty answer then takes the default yes, and "n" is
    // never read, hence 2 questions.
    const Case cases[] = {
        {{"y"}, false, true, 1},         {{" YES "}, false, true, 1}, {{"No"}, true, false, 1},
        {{""}, true, true, 1},           {{""}, false, false, 1},     {{"maybe", "yes"}, false, true, 2},
        {{"yep", "", "n"}, true, true, 2},
    };
    for (const auto& c : cases) {
        ScriptedPrompt p(c.answers);
        EXPECT_EQ(kl::prompt::confirm(p, "Go on?", c.default_yes), c.expected) << c.answers.front();
        EXPECT_EQ(p.asked().size(), c.asked) << c.answers.front();
        EXPECT_EQ(p.asked().front(), c.default_yes ? "Go on? [Y/n] " : "Go on? [y/N] ");
    }
}

TEST(PromptQuestions, ChooseListsOptionsAndTakesOnlyANumberInRange) {
    // "0" and "4" lie outside 1-3 and "two" is no number, so the fourth answer, "2", is taken and
    // comes back as the zero-based index 1.
    ScriptedPrompt p({"0", "4", "two", "2"});
    EXPECT_EQ(kl::prompt::choose(p, "Action:", {"Restart", "Recreate", "Exit"}), 1u);
    ASSERT_EQ(p.asked().size(), 4u);
    EXPECT_EQ(p.asked()[0], "Action:\n  1) Restart\n  2) Recreate\n  3) Exit\nSelect [1-3]: ");

    ScriptedPrompt pre({""});
    // The default is passed as a zero-based index but shown counted from one: 1 appears as
    // "default 2".
    EXPECT_EQ(kl::prompt::choose(pre, "Action:", {"a", "b"}, 1), 1u);
    EXPECT_EQ(pre.asked()[0], "Action:\n  1) a\n  2) b\nSelect [1-2] (default 2): ");

    // A list without a question of its own: its options come first.
    ScriptedPrompt bare({""});
    EXPECT_EQ(kl::prompt::choose(bare, "", {"a", "b"}, 0), 0u);
    EXPECT_EQ(bare.asked()[0], "  1) a\n  2) b\nSelect [1-2] (default 1): ");
}

TEST(PromptQuestions, TextAndNumberDefaultsAndRequiredAnswers) {
    // The first three answers go to the three text calls. The first number call has no default, so
    // it refuses "", "70000" and "-1" before it takes "8080"; the last "" selects 443.
    ScriptedPrompt p({"", "  web  ", "", "", "70000", "-1", "8080", ""});
    EXPECT_EQ(kl::prompt::text(p, "Name", std::string("app")), "app");
    EXPECT_EQ(kl::prompt::text(p, "Name", std::nullopt, true), "web");
    EXPECT_EQ(kl::prompt::text(p, "Note", std::nullopt), "");
    EXPECT_EQ(kl::prompt::number(p, "Port", 1, 65535), 8080);
    EXPECT_EQ(kl::prompt::number(p, "Port", 1, 65535, 443), 443);
    EXPECT_EQ(p.asked()[0], "Name [app]: ");
    // Index 4 is the port question asked again after the empty answer at index 3, with its full
    // text.
    EXPECT_EQ(p.asked()[4], "Port (1-65535): ");
    EXPECT_EQ(p.asked().back(), "Port (1-65535) [443]: ");
}

// A default or an option may be a name from the host or a server: shown
// escaped, given back as it is.
TEST(PromptQuestions, DefaultsAndOptionsAreShownEscaped) {
    for (const auto& h : kl::test::hostile_terminal_texts()) {
        SCOPED_TRACE(h.name);
        ScriptedPrompt p({"", "1"});
        EXPECT_EQ(kl::prompt::text(p, "Network", h.text), h.text);
        EXPECT_EQ(kl::prompt::choose(p, "File:", {h.text, "instância.cnf"}), 0u);
        EXPECT_EQ(p.asked()[0], "Network [" + h.shown + "]: ");
        EXPECT_EQ(p.asked()[1], "File:\n  1) " + h.shown + "\n  2) instância.cnf\nSelect [1-2]: ");
    }
}

TEST(PromptQuestions, ClosedInputAndNoTerminalEndTheQuestionWithAnError) {
    // The only answer is refused, so asking again finds the script used up; that has to throw, not
    // loop.
    ScriptedPrompt closed({"nonsense"});
    EXPECT_THROW(kl::prompt::number(closed, "Port", 1, 10), kl::Error);

    ScriptedPrompt none({}, /*interactive=*/false);
    try {
        kl::prompt::confirm(none, "Delete?", false);
        FAIL() << "a prompt with no terminal answered";
    } catch (const kl::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not a terminal"), std::string::npos) << e.what();
    }
    // A menu is named by its question, never spelled out option by option.
    const std::pair<std::string, std::string> menus[] = {{"What would you like to do?", "What would you like to do?"},
                                                         {"", "menu"}};
    for (const auto& [question, name] : menus) {
        try {
            kl::prompt::choose(none, question, {"Restart", "Cancel"});
            FAIL() << "a menu with no terminal answered";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), name + ": not a terminal");
        }
    }
    ScriptedPrompt esc({"\x1b"});
    EXPECT_THROW(esc.secret("Password: "), kl::Error);
}

TEST(PromptQuestions, TerminalPromptRefusesWithoutATerminal) {
    // The test runner's stdin is not a terminal (ctest gives none).
    auto p = kl::prompt::terminal_prompt();
    if (p->interactive()) GTEST_SKIP() << "run from a terminal";
    try {
        p->line("Instance uid: ");
        FAIL() << "read a line without a terminal";
    } catch (const kl::Error& e) {
        EXPECT_STREQ(e.what(), "Instance uid: not a terminal");
    }
}

}  // namespace
