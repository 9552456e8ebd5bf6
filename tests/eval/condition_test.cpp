/*
 * Checks which strings condition_is_true counts as false: outer Unicode white space and ASCII case
 * are ignored, so " No " is false, while a near miss such as 0.0, 00, nulls or the full-width ＮＯ
 * stays true.
 */
#include <gtest/gtest.h>

#include <string>

#include "eval/condition.hpp"

namespace {

struct TruthCase {
    std::string text;
    bool holds;
};

TEST(ConditionIsTrue, FalseWordsIgnoringAsciiCaseAndUnicodeWhiteSpace) {
    const TruthCase cases[] = {
        {"", false},       {"0", false},      {"no", false},       {" No ", false},   {"FALSE", false},
        {"Off", false},    {"null", false},   {" NULL\n", false},  {"\t\n", false},   {"\u00a0off\u3000", false},
        {"none", true},    {"n", true},       {"0.0", true},       {"00", true},      {"yes", true},
        {"false!", true},  {"f alse", true},  {"ＮＯ", true},     {"1", true},       {"nil", true},
        {"~", true},       {"nulls", true},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::eval::condition_is_true(c.text), c.holds) << "'" << c.text << "'";
}

}  // namespace
