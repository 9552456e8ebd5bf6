#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kl {

ShortestDigits shortest_digits(double value) {
    // Scientific form of the shortest round-trip text: [-]d[.ddd]e(+|-)xx.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    ShortestDigits out;
    if (!std::isfinite(value)) {
        out.negative = std::signbit(value);
        return out;  // no digits
    }
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(res.ptr - p)));
    for (; p < e; ++p)
        if (*p != '.') out.digits.push_back(*p);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    const char* exp_start = e + 1;
    if (*exp_start == '+') ++exp_start;
    std::from_chars(exp_start, res.ptr, out.exponent);
    return out;
}

std::string positional_text(const ShortestDigits& d, bool point_zero) {
    std::string out = d.negative ? "-" : "";
    const int point = d.exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(d.digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else if (point >= count) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        if (point_zero) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string exponent_text(const ShortestDigits& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
}

bool is_decimal_number_syntax(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, n = text.size();
    std::size_t mantissa_digits = 0;
    while (i < n && digit(text[i])) ++i, ++mantissa_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && digit(text[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

}  // namespace kl
