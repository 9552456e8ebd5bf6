#include <gtest/gtest.h>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace {

using namespace std::chrono;

// 2025-06-01T08:15:30Z plus `ns` nanoseconds.
kl::time::Timestamp at(long long ns) {
    return kl::time::Timestamp{seconds{1748765730}} + nanoseconds{ns};
}

TEST(Rfc3339, ShortestExactFraction) {
    struct Case {
        long long ns;
        const char* want;
    };
    const Case cases[] = {
        {0, "2025-06-01T08:15:30Z"},
        {500'000'000, "2025-06-01T08:15:30.500Z"},
        {250'100'000, "2025-06-01T08:15:30.250100Z"},
        {123'456'789, "2025-06-01T08:15:30.123456789Z"},
        {1, "2025-06-01T08:15:30.000000001Z"},
        {1'000, "2025-06-01T08:15:30.000001Z"},
        {1'000'000, "2025-06-01T08:15:30.001Z"},
        {999'999'999, "2025-06-01T08:15:30.999999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::time::rfc3339(at(c.ns)), c.want) << c.ns;
}

TEST(Rfc3339, DatesAcrossYearsAndLeapDays) {
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{seconds{951782400}}), "2000-02-29T00:00:00Z");
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{seconds{4102444799}}), "2099-12-31T23:59:59Z");
}

TEST(Rfc3339, MicrosecondsAlwaysSixDigitsTruncated) {
    EXPECT_EQ(kl::time::rfc3339_micros(at(0)), "2025-06-01T08:15:30.000000Z");
    EXPECT_EQ(kl::time::rfc3339_micros(at(123'456'789)), "2025-06-01T08:15:30.123456Z");
    EXPECT_EQ(kl::time::rfc3339_micros(at(500'000'000)), "2025-06-01T08:15:30.500000Z");
}

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"ação", true},
        {"\xe2\x82\xac", true},           // €
        {"\xf0\x9f\x98\x80", true},       // 😀
        {"\xff", false},
        {"\xc3", false},                  // truncated
        {"\xc0\xaf", false},              // overlong '/'
        {"\xe0\x80\xaf", false},          // overlong
        {"\xed\xa0\x80", false},          // surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"a\x80z", false},                // stray continuation
        {std::string("nul\0ok", 6), true},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\xc2\xa0host\xe2\x80\xa8", "host"},          // NBSP before, line separator after
        {"\xe3\x80\x80" "a b\n", "a b"},               // ideographic space; inner space kept
        {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},      // zero-width space has no White_Space property
        {"\xc0\xa0" "x", "\xc0\xa0" "x"},              // overlong space is not white space
        {"x\xff ", "x\xff"},                           // a stray byte ends the trim
    };
    for (const auto& c : cases) EXPECT_EQ(kl::trim_unicode_whitespace(c.text), c.want) << c.text;
}
