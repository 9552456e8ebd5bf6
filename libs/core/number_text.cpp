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

}  // namespace kl
