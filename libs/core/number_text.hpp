#pragma once
// The digits every float text of the program starts from: the shortest
// decimal digits that read back as the same double. Each caller lays them
// out in its own form (positional, exponent, ".0" or not).

#include <string>
#include <string_view>

namespace kl {

// value = (negative ? -1 : 1) * d1.d2d3... * 10^exponent, where `digits` is
// "d1d2d3..." with no trailing zeros (zero is the digits "0", exponent 0).
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// For a finite value; NaN and the infinities come back with no digits (the
// caller names them). The sign of a negative zero is kept.
ShortestDigits shortest_digits(double value);

// The digits laid out with the point in place: "123.45", "0.00012", "1200"
// (or "1200.0" with `point_zero`), "-" first when negative.
std::string positional_text(const ShortestDigits& d, bool point_zero);
// One digit before the point and the exponent after an "e": "1.2345e-7",
// "1e21", "-" first when negative.
std::string exponent_text(const ShortestDigits& d);

// Whether `text` has the form of an unsigned decimal number: digits with an
// optional fraction (".5", "1." and "1.5" included, at least one digit),
// then an optional exponent (e or E, an optional sign, digits). Signs,
// special words and range are the caller's.
bool is_decimal_number_syntax(std::string_view text);

}  // namespace kl
