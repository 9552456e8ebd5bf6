/*
 * Pins down text helpers that look at bytes and ignore the locale: case folding, trimming and
 * reading whole decimal numbers. The number readers answer with an optional, so a refused text
 * stays distinct from a real zero. Most checks are tables of input and expected result, run by one
 * loop that prints the failing text between quotes so that stray blanks show.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/ascii.hpp"

namespace {

TEST(AsciiText, LowerMapsOnlyAsciiCapitals) {
    // The characters @, [, ` and { sit just outside A-Z and a-z, so a range that is off by one
    // would change them.
    EXPECT_EQ(kl::ascii_lower("Traefik-ACME_Store.JSON 09@[`{"), "traefik-acme_store.json 09@[`{");
    // Bytes of other characters stay as they are, even where a locale would
    // map them (U+00C9 "É" stays, the Latin-1 byte too).
    EXPECT_EQ(kl::ascii_lower("\xc3\x89T\xc9"), "\xc3\x89t\xc9");
    EXPECT_EQ(kl::ascii_lower('Q'), 'q');
    EXPECT_EQ(kl::ascii_lower('@'), '@');
    EXPECT_TRUE(kl::equals_ignoring_ascii_case("LetsEncrypt", "letsencrypt"));
    // One text is a prefix of the other, so the lengths must count too.
    EXPECT_FALSE(kl::equals_ignoring_ascii_case("letsencrypt", "letsencryp"));
    EXPECT_FALSE(kl::equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ by the case bit only
}

TEST(AsciiText, TrimTakesTheGivenBlanksFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    // The second column is the whole set to strip: \v and \f go only when it names them. Blanks
    // inside the text stay, and a text of nothing but blanks ends up empty.
    const Case cases[] = {
        {"  a b \t", kl::kAsciiWhitespace, "a b"},
        {"\v\f\r\nvalue\n\r\f\v", kl::kAsciiWhitespace, "value"},
        {" \t\n", kl::kAsciiWhitespace, ""},
        {"", kl::kAsciiWhitespace, ""},
        {"\xc2\xa0x\xc2\xa0", kl::kAsciiWhitespace, "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
        {"\vx\f", " \t\r\n", "\vx\f"},                                  // a narrower set keeps the others
        {" \r\nx\t", " \t\r\n", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::trim_ascii(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
}

TEST(AsciiText, UnsignedDecimalReadsDigitsWithAnOptionalPlus) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // The whole text must be the number, so a blank or a letter on either side refuses it. Leading
    // zeros do not mean octal: 007 is 7. The value one past 64 bits would wrap to 0 if overflow
    // went unnoticed.
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"+42", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},  // one past 64 bits
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(kl::unsigned_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(AsciiText, SignedDecimalReadsDigitsWithOneOptionalSign) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    // The negative side reaches one further than the positive, so INT64_MIN cannot be read as a
    // positive int64_t and then negated.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+17", 17},
        {"-17", -17},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},   // one past the top
        {"-9223372036854775809", std::nullopt},  // one below the bottom
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
