/*
 * Turns the text of a YAML scalar into a null, boolean, integer, float or string. resolve_scalar
 * is the entry that weighs the tag and the quoting, and hands untagged plain text to
 * resolve_plain, which tries the narrow readings first: null, boolean, unsigned, negative, then
 * float, with string as what remains. The parsers return false for text they don't accept, so a
 * caller can simply try the next one. wide_integer stands apart from that chain and gives the
 * decimal text of integers that 64 bits can't hold.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/number_text.hpp"
#include "records/detail/scalar.hpp"

namespace kl::records::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading zeros followed by digits stay a string ("080", "-007").
bool digits_but_not_number(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    // A lone "0" is a number, and "0.5" or "0x10" pass as well, since the loop below meets a
    // character that is not a digit.
    if (t.size() <= 1 || t[0] != '0') return false;
    for (char c : t.substr(1))
        if (!is_digit(c)) return false;
    return true;
}

// Writes out only when the whole text is valid, so a failed attempt leaves the caller's value as
// it was.
bool digits_in_radix(std::string_view t, int radix, std::uint64_t& out) {
    if (t.empty()) return false;
    std::uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= radix) return false;
        // Tests before multiplying, because unsigned arithmetic would wrap silently. In radix 10
        // with v = 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and
        // passes, while 6 lowers the bound to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(radix))
            return false;
        v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    }
    out = v;
    return true;
}

// matched tells "no prefix" apart from "prefix with bad digits": "12" leaves it false, while "0x"
// and "0b12" set it and still return false. Prefixes are lower case only, though hex digits may be
// either case.
bool radix_prefixed(std::string_view t, std::uint64_t& out, bool& matched) {
    matched = false;
    int radix = 0;
    if (t.substr(0, 2) == "0x") radix = 16;
    else if (t.substr(0, 2) == "0o") radix = 8;
    else if (t.substr(0, 2) == "0b") radix = 2;
    if (radix == 0) return false;
    matched = true;
    return digits_in_radix(t.substr(2), radix, out);
}

}  // namespace

bool parse_bool(std::string_view t, bool& out) {
    if (t == "true" || t == "True" || t == "TRUE") {
        out = true;
        return true;
    }
    if (t == "false" || t == "False" || t == "FALSE") {
        out = false;
        return true;
    }
    return false;
}

// Accepts one leading '+', also before a prefix, so "+0x1F" gives 31. A '-' is left to
// parse_negative.
bool parse_unsigned(std::string_view t, std::uint64_t& out) {
    std::string_view u = t;
    if (!u.empty() && u[0] == '+') u.remove_prefix(1);
    bool matched = false;
    if (radix_prefixed(u, out, matched)) return true;
    if (matched) return false;
    if (u.empty() || !is_digit(u[0])) return false;
    if (digits_but_not_number(t)) return false;
    return digits_in_radix(u, 10, out) && [&] {
        for (char c : u)
            if (!is_digit(c)) return false;
        return true;
    }();
}

bool parse_negative(std::string_view t, std::int64_t& out) {
    if (t.size() < 2 || t[0] != '-') return false;
    std::string_view u = t.substr(1);
    std::uint64_t mag = 0;
    bool matched = false;
    if (!radix_prefixed(u, mag, matched)) {
        if (matched) return false;
        if (digits_but_not_number(t)) return false;
        for (char c : u)
            if (!is_digit(c)) return false;
        if (!digits_in_radix(u, 10, mag)) return false;
    }
    // The magnitude may reach 2^63, one more than the largest int64. That value has no positive
    // int64 to negate, so it maps straight to the minimum; "-9223372036854775808" is accepted and
    // "-9223372036854775809" is not.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (mag > limit) return false;
    out = mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    return true;
}

bool parse_float(std::string_view t, double& out) {
    std::string_view u = t;
    if (!u.empty() && u[0] == '+') {
        u.remove_prefix(1);
        // With the '+' gone, "+-1.5" would otherwise be read as -1.5.
        if (!u.empty() && (u[0] == '+' || u[0] == '-')) return false;
    }
    if (u == ".inf" || u == ".Inf" || u == ".INF") {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (t == "-.inf" || t == "-.Inf" || t == "-.INF") {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    // Compared with t, not u, so a signed ".nan" does not match here.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // [-]digits[.digits][(e|E)[+-]digits], at least one mantissa digit.
    std::string_view s = u;
    if (!kl::is_decimal_number_syntax(!s.empty() && s[0] == '-' ? s.substr(1) : s)) return false;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(s);
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    // A value too large for a double, such as "1e999", comes back infinite and is refused;
    // infinity is reached only through the spellings above.
    if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Returns true only for integers outside the 64-bit ranges; "18446744073709551616" succeeds, while
// "18446744073709551615" returns false because parse_unsigned can hold it.
bool wide_integer(std::string_view t, std::string& decimal) {
    bool negative = false;
    std::string_view u = t;
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
        negative = u[0] == '-';
        u.remove_prefix(1);
    }
    if (digits_but_not_number(t)) return false;
    unsigned radix = 10;
    if (u.substr(0, 2) == "0x") radix = 16;
    else if (u.substr(0, 2) == "0o") radix = 8;
    else if (u.substr(0, 2) == "0b") radix = 2;
    if (radix != 10) u.remove_prefix(2);
    if (u.empty()) return false;
    using wide = unsigned __int128;
    const wide top = ~static_cast<wide>(0);
    wide v = 0;
    bool past_128 = false;  // a decimal past 128 bits is named as written
    for (char c : u) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= radix) return false;
        // Past 128 bits the value is no longer tracked, but the remaining characters are still
        // checked as digits.
        if (past_128) continue;
        if (v > (top - d) / radix) {
            if (radix != 10) return false;
            past_128 = true;
            continue;
        }
        v = v * radix + d;
    }
    if (past_128) {
        decimal = (negative ? "-" : "") + std::string(u);
        return true;
    }
    const wide u64_top = std::numeric_limits<std::uint64_t>::max();
    const wide i64_bottom = static_cast<wide>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (negative ? v <= i64_bottom : v <= u64_top) return false;
    // The sign of a negative one must fit 128 signed bits.
    if (negative && v > (top >> 1) + 1) return false;
    // std::to_string has no 128-bit overload, so digits are peeled off lowest first and put in
    // front. v is above a 64-bit bound here, so the result is never empty.
    std::string digits;
    while (v != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    decimal = (negative ? "-" : "") + digits;
    return true;
}

Resolved resolve_plain(std::string_view t) {
    Resolved r;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
        r.kind = Resolved::Kind::null;
        return r;
    }
    if (parse_bool(t, r.b)) {
        r.kind = Resolved::Kind::boolean;
        return r;
    }
    char c = t[0];
    // Numbers start with one of these characters, so ordinary words leave early as strings.
    if (!(is_digit(c) || c == '+' || c == '-' || c == '.')) return r;
    if (parse_unsigned(t, r.u)) {
        r.kind = Resolved::Kind::unsigned_int;
        return r;
    }
    if (parse_negative(t, r.i)) {
        r.kind = Resolved::Kind::signed_int;
        return r;
    }
    // The leading-zero test is repeated because parse_unsigned, on refusing "080", only passes it
    // on to this step, where it could become 80.0. Decimal integers too large for 64 bits also
    // arrive here and become floats.
    if (!digits_but_not_number(t) && parse_float(t, r.f)) {
        r.kind = Resolved::Kind::floating;
        return r;
    }
    return r;
}

Resolved resolve_scalar(std::string_view text, bool plain, std::string_view tag) {
    constexpr std::string_view core = "tag:yaml.org,2002:";
    if (!tag.empty()) {
        if (tag.substr(0, core.size()) == core) {
            std::string_view name = tag.substr(core.size());
            Resolved r;
            if (name == "bool" && parse_bool(text, r.b)) {
                r.kind = Resolved::Kind::boolean;
                return r;
            }
            if (name == "int") {
                if (parse_unsigned(text, r.u)) {
                    r.kind = Resolved::Kind::unsigned_int;
                    return r;
                }
                if (parse_negative(text, r.i)) {
                    r.kind = Resolved::Kind::signed_int;
                    return r;
                }
            }
            if (name == "float") {
                // Going through the plain rules first lets a float tag take integer forms that
                // parse_float does not read: "0x10" becomes 16.0.
                Resolved p = resolve_plain(text);
                if (p.kind == Resolved::Kind::unsigned_int) {
                    r.f = static_cast<double>(p.u);
                    r.kind = Resolved::Kind::floating;
                    return r;
                }
                if (p.kind == Resolved::Kind::signed_int) {
                    r.f = static_cast<double>(p.i);
                    r.kind = Resolved::Kind::floating;
                    return r;
                }
                if (parse_float(text, r.f)) {
                    r.kind = Resolved::Kind::floating;
                    return r;
                }
            }
            if (name == "null" && (text == "~" || text == "null" || text == "Null" || text == "NULL" || text.empty())) {
                r.kind = Resolved::Kind::null;
                return r;
            }
            // Also reached when the text does not fit its tag, such as "abc" tagged as int: it
            // stays a string and no error is raised.
            return r;  // string
        }
        // A local tag does not decide the type: plain "5" under "!x" is still an integer, and
        // quoted "5" a string.
        if (tag[0] == '!' && plain) return resolve_plain(text);
        return Resolved{};
    }
    if (plain) return resolve_plain(text);
    return Resolved{};
}

}  // namespace kl::records::detail
