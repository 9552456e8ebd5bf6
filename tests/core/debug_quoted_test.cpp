#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace {

TEST(DebugQuoted, EscapesTheQuoteBackslashAndControls) {
    struct Case {
        std::string text;
        char quote;
        std::string want;
    };
    const Case cases[] = {
        {"plain", '"', "\"plain\""},
        {"", '"', "\"\""},
        {"say \"hi\"", '"', "\"say \\\"hi\\\"\""},
        {"it's", '"', "\"it's\""},
        {"it's", '\'', "'it\\'s'"},
        {"a\\b", '"', "\"a\\\\b\""},
        {"t\tn\nr\r", '"', "\"t\\tn\\nr\\r\""},
        {std::string("nul\0", 4), '"', "\"nul\\0\""},
        {"bell\x07 esc\x1b del\x7f", '"', "\"bell\\u{7} esc\\u{1b} del\\u{7f}\""},
        {"c1\xc2\x85", '"', "\"c1\\u{85}\""},                   // NEL, a C1 control
        {"a\xc3\xa7\xc3\xa3o \xe2\x9c\x93", '"', "\"a\xc3\xa7\xc3\xa3o \xe2\x9c\x93\""},  // printable: as is
        {"bad\xff", '"', "\"bad\xef\xbf\xbd\""},              // not UTF-8: U+FFFD
        {"cut\xe2\x82", '"', "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::debug_quoted(c.text, c.quote), c.want) << c.text;
}

}  // namespace
