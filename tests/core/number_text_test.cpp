/*
 * Checks how a double is split into a sign, a digit string and a decimal exponent, how those parts
 * are laid out as text, and which texts count as a decimal number. The exponent is the power of
 * ten of the first digit, so 1.5 is digits 15 with exponent 0. The layout cases pass the result of
 * shortest_digits straight on, so a wrong split fails there as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_text.hpp"

namespace {

TEST(ShortestDigits, SignDigitsAndExponent) {
    struct Case {
        double value;
        bool negative;
        const char* digits;
        int exponent;
    };
    // The digits must identify the double, not repeat the literal: near 1.2e17 doubles lie 16
    // apart, so 17 digits ending in 68 are enough.
    const Case cases[] = {
        {0.0, false, "0", 0},
        {-0.0, true, "0", 0},
        {1.0, false, "1", 0},
        {100.0, false, "1", 2},  // no trailing zeros
        {1.5, false, "15", 0},
        {-2.5e-7, true, "25", -7},
        {0.1, false, "1", -1},  // shortest, not the exact binary value
        {0.30000000000000004, false, "30000000000000004", -1},
        {123456789012345678.0, false, "12345678901234568", 17},
        {1e300, false, "1", 300},
        {std::numeric_limits<double>::denorm_min(), false, "5", -324},
        {std::numeric_limits<double>::max(), false, "17976931348623157", 308},
    };
    for (const auto& c : cases) {
        kl::ShortestDigits d = kl::shortest_digits(c.value);
        EXPECT_EQ(d.negative, c.negative) << c.value;
        EXPECT_EQ(d.digits, c.digits) << c.value;
        EXPECT_EQ(d.exponent, c.exponent) << c.value;
    }
}

TEST(ShortestDigits, NonFiniteValuesHaveNoDigits) {
    // Empty digits set NaN and infinity apart from zero, whose digits are "0".
    EXPECT_EQ(kl::shortest_digits(std::nan("")).digits, "");
    kl::ShortestDigits neg_inf = kl::shortest_digits(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(neg_inf.digits, "");
    EXPECT_TRUE(neg_inf.negative);
}

}  // namespace

namespace {

TEST(DecimalNumberSyntax, DigitsFractionAndExponent) {
    struct Case {
        const char* text;
        bool ok;
    };
    // A digit is needed beside the point and after the exponent mark. A sign may stand in the
    // exponent but not in front, and the whole text must match, so a trailing space fails.
    const Case cases[] = {
        {"0", true},      {"42", true},     {"1.5", true},   {"1.", true},    {".5", true},
        {"1e5", true},    {"1E+5", true},   {"2.5e-3", true}, {".5e1", true},
        {"", false},      {".", false},     {"e5", false},   {".e5", false},  {"1e", false},
        {"1e+", false},   {"-1", false},    {"+1", false},   {"1.5.2", false}, {"1_000", false},
        {"0x1F", false},  {"1 ", false},    {"inf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::is_decimal_number_syntax(c.text), c.ok) << c.text;
}

}  // namespace

namespace {

TEST(ShortestDigits, PositionalAndExponentLayouts) {
    struct Case {
        double value;
        const char* positional;         // without ".0" on whole numbers
        const char* positional_point;   // with it
        const char* exponent;
    };
    // 1200 has digits 12 and exponent 3, so two zeros are appended; -0.00012 has exponent -4, so
    // three zeros go between the point and 12.
    const Case cases[] = {
        {0.0, "0", "0.0", "0e0"},
        {-0.0, "-0", "-0.0", "-0e0"},
        {1200.0, "1200", "1200.0", "1.2e3"},
        {123.45, "123.45", "123.45", "1.2345e2"},
        {-0.00012, "-0.00012", "-0.00012", "-1.2e-4"},
        {0.5, "0.5", "0.5", "5e-1"},
        {1e21, "1000000000000000000000", "1000000000000000000000.0", "1e21"},
    };
    for (const auto& c : cases) {
        kl::ShortestDigits d = kl::shortest_digits(c.value);
        EXPECT_EQ(kl::positional_text(d, false), c.positional) << c.value;
        EXPECT_EQ(kl::positional_text(d, true), c.positional_point) << c.value;
        EXPECT_EQ(kl::exponent_text(d), c.exponent) << c.value;
    }
}

}  // namespace
