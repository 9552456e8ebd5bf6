/*
 * Checks UTC timestamps written to and read from text, and the handling of UTF-8 strings,
 * malformed ones included. The time tests build instants from a fixed second or from parsed text
 * and compare them as text or as instants. In the UTF-8 tests, malformed bytes fail validation,
 * yet trimming and cutting keep them as they are, and counting takes a stray byte as one
 * character.
 */
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/utf8_chars.hpp"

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
    // The fraction grows in groups of three digits and stops at the first group that is exact:
    // 250'100'000 ns needs four digits, so it is written with six, and a zero fraction drops the
    // point as well.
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
    // A default Timestamp is the epoch. The next two cover the leap day of a century year
    // divisible by 400 and the last second before 2100.
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{seconds{951782400}}), "2000-02-29T00:00:00Z");
    EXPECT_EQ(kl::time::rfc3339(kl::time::Timestamp{seconds{4102444799}}), "2099-12-31T23:59:59Z");
}

TEST(Rfc3339, MicrosecondsAlwaysSixDigitsTruncated) {
    EXPECT_EQ(kl::time::rfc3339_micros(at(0)), "2025-06-01T08:15:30.000000Z");
    // Rounding would give .123457 here; the last three digits are dropped instead.
    EXPECT_EQ(kl::time::rfc3339_micros(at(123'456'789)), "2025-06-01T08:15:30.123456Z");
    EXPECT_EQ(kl::time::rfc3339_micros(at(500'000'000)), "2025-06-01T08:15:30.500000Z");
}

// For texts that must parse, since the result is dereferenced unchecked; refusals are tested on
// parse_rfc3339 directly.
kl::time::Timestamp parsed(const char* text) { return *kl::time::parse_rfc3339(text); }

TEST(Rfc3339, ParsesOffsetsAndFractionsAndRefusesImpossibleTimes) {
    EXPECT_EQ(kl::time::rfc3339(parsed("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123456789Z");
    // The offset is subtracted to reach UTC: 05:04:05 less two hours is 03:04:05, while 23:30 at
    // -03:30 moves forward into the next day.
    EXPECT_EQ(parsed("2026-01-02T05:04:05+02:00"), parsed("2026-01-02T03:04:05Z"));
    EXPECT_EQ(parsed("2026-01-01T23:30:00-03:30"), parsed("2026-01-02T03:00:00Z"));
    EXPECT_EQ(kl::time::rfc3339(parsed("2024-02-29t12:00:00.5z")), "2024-02-29T12:00:00.500Z");
    // Second 60, hour 24, a tenth fraction digit, an offset without its colon and a trailing space
    // are refused, and so is the well-formed year 9999.
    for (const char* bad : {"2026-01-02", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-01-01T24:00:00Z",
                            "2026-01-01T00:00:60Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00.1234567891Z",
                            "2026-01-01T00:00:00+0200", "2026-01-01T00:00:00Z ", "9999-01-01T00:00:00Z"})
        EXPECT_FALSE(kl::time::parse_rfc3339(bad)) << bad;
}

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The text is a std::string so that the last case can give its length of 6; built from the
    // bare literal it would end at the NUL.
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
    // Some literals are split because a hex escape takes in every hex digit after it: the "a" of
    // "a b" would otherwise join \x80.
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

TEST(Utf8, CountsCutsAndReplacesByCharacterNotByte) {
    struct Case {
        std::string text;
        std::size_t length;
        std::string head2;     // the first two characters
        std::string replaced;  // everything but ASCII letters turned into "-"
    };
    // The replacement is written once per character, not per byte, so two emoji of four bytes each
    // become "--".
    const Case cases[] = {
        {"", 0, "", ""},
        {"ab", 2, "ab", "ab"},
        {"w\xc3\xa9" "b", 3, "w\xc3\xa9", "w-b"},                          // é: two bytes, one character
        {"\xe2\x82\xac" "x", 2, "\xe2\x82\xac" "x", "-x"},                   // €: three bytes
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80z", 3, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "--z"},  // 😀: four bytes
        {"a\xff\xfe", 3, "a\xff", "a--"},                                   // each stray byte is one
        {"\xc3", 1, "\xc3", "-"},                                           // a truncated sequence too
    };
    // Names the characters to keep. It sees whole code points, so é arrives as U+00E9 and not as
    // two bytes.
    const auto ascii_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (const auto& c : cases) {
        EXPECT_EQ(kl::utf8_length(c.text), c.length) << c.text;
        EXPECT_EQ(kl::utf8_head(c.text, 2), c.head2) << c.text;
        EXPECT_EQ(kl::replace_characters(c.text, ascii_letter, "-"), c.replaced) << c.text;
    }
    // A count of zero gives an empty text, and one past the end gives the whole text.
    EXPECT_EQ(kl::utf8_head("abc", 0), "");
    EXPECT_EQ(kl::utf8_head("a\xc3\xa9", 10), "a\xc3\xa9");
}
