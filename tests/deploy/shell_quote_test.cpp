// Quoting of texts in command lines shown to the operator and in health
// commands: plain words stay bare, everything else is single-quoted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/shell_quote.hpp"

namespace kl::deploy {
namespace {

TEST(ShellQuote, BareWordsAndQuotedTexts) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"redis-server", "redis-server"},
        {"/usr/bin/app_v1.2:latest", "/usr/bin/app_v1.2:latest"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},              // Unicode letters are letters
        {"\xd9\xa3\xd9\xa4", "\xd9\xa3\xd9\xa4"},    // and Arabic-Indic digits digits
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"$HOME", "'$HOME'"},
        {"a;rm -rf /", "'a;rm -rf /'"},
        {"x=1", "'x=1'"},
        {"tab\there", "'tab\there'"},
        {"new\nline", "'new\nline'"},
        {"*", "'*'"},
        {"\xe2\x82\xac", "'\xe2\x82\xac'"},           // a currency sign is neither
        {"\xc2\xb2\xc2\xbd", "\xc2\xb2\xc2\xbd"},        // numbers such as "²" and "½" are digits
        {"\xe2\x93\x90", "\xe2\x93\x90"},              // a circled letter is Alphabetic
        {"\xe0\xa4\x95\xe0\xa4\x82", "\xe0\xa4\x95\xe0\xa4\x82"},  // and so is a vowel sign
        {"\xcc\x81", "'\xcc\x81'"},                  // a lone accent is not
        {std::string("bad\xff", 4), std::string("'bad\xff'", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kl::deploy
