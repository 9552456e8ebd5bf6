/*
 * Turns literal text into typed values and values back into text. Reading tries integer, float,
 * boolean and string in that order, with parse_float doing the float step and settling overflow
 * and underflow itself. Writing has two forms: the plain text used in strings, and a debug form
 * that names the type and keeps floats recognisable as floats. The switches rely on type(), which
 * casts the variant's index, so the Type enumerators and the Storage alternatives must stay in the
 * same order.
 */
#include "eval/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/ascii.hpp"
#include "core/number_text.hpp"
#include "eval/text.hpp"

namespace kl::eval {

// Leaves `out` untouched when it returns false. The sign is taken off first and applied at the
// end, so the checks in between see only the unsigned body.
bool parse_float(std::string_view text, double& out) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
        out = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (equals_ignoring_ascii_case(body, "nan")) {
        out = std::nan("");
        return true;
    }
    if (!kl::is_decimal_number_syntax(body)) return false;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // On this error from_chars reports the whole number as matched but leaves `value` unset, for
    // overflow and underflow alike, so the result has to be worked out from the text.
    if (ec == std::errc::result_out_of_range) {
        // Too large saturates to infinity, too small to zero. Tell the two
        // apart by the position of the first non-zero digit.
        long decimal_exp = 0;
        const std::size_t e = body.find_first_of("eE");
        std::string_view mantissa = body.substr(0, e);
        if (e != std::string_view::npos) {
            std::string_view exp_text = body.substr(e + 1);
            bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
            if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) exp_text.remove_prefix(1);
            // Clamp: the exact size does not matter once it is far out.
            long mag = 0;
            for (char c : exp_text) {
                // Clamping at every digit keeps the product within a long: the largest
                // intermediate is 100000 * 10 + 9, however many exponent digits follow.
                mag = std::min(mag * 10 + (c - '0'), 100000L);
            }
            decimal_exp = exp_negative ? -mag : mag;
        }
        const std::size_t dot = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, dot);
        const std::size_t nz = int_part.find_first_not_of('0');
        long magnitude = 0;
        if (nz != std::string_view::npos) {
            // Counts the integer digits from the first non-zero one and shifts by the exponent:
            // "0012e400" gives 2 + 400 = 402, which is positive and becomes infinity.
            magnitude = static_cast<long>(int_part.size() - nz) + decimal_exp;
        } else {
            const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
            const std::size_t fnz = frac.find_first_not_of('0');
            // Zeros after the point push the magnitude down: "0.001e-400" gives -2 - 400 = -402
            // and becomes zero. A mantissa of zeros alone gets a large negative magnitude, so no
            // exponent can turn it into infinity.
            magnitude = fnz == std::string_view::npos ? -100000 : -static_cast<long>(fnz) + decimal_exp;
        }
        value = magnitude > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return false;
    }
    // Negating also keeps the sign of a zero, so "-0.0" yields -0.0.
    out = negative ? -value : value;
    return true;
}

EvalValue EvalValue::from_literal(std::string_view text) {
    // The order matters: "42" also reads as a float, so the integer test must come first. Words
    // such as "inf" and "nan" become floats before the string fallback, while "True" stays a
    // string because the boolean match is exact.
    if (auto i = signed_decimal(text)) return integer(*i);
    double d = 0;
    if (parse_float(text, d)) return floating(d);
    if (text == "true") return boolean(true);
    if (text == "false") return boolean(false);
    return string(std::string(text));
}

namespace {

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The flag separates the two forms: 1.0 reads "1" here and "1.0" in format_float_debug, which
    // passes true.
    out += kl::positional_text(kl::shortest_digits(value), false);
}

}  // namespace

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string format_float_debug(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const double mag = std::fabs(value);
    const kl::ShortestDigits d = kl::shortest_digits(value);
    // Zero is excluded because it lies below 1e-4 and would otherwise take the exponent form. The
    // bounds are half open: 1e-4 is still positional, 1e16 is not.
    if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) return kl::exponent_text(d);
    return kl::positional_text(d, true);
}

void EvalValue::append_text(std::string& out) const {
    switch (type()) {
        case Type::Null:
            // Null adds nothing, so its text is the empty string.
            return;
        case Type::Bool:
            out += as_bool() ? "true" : "false";
            return;
        case Type::Integer: {
            // The longest 64-bit integer, the minimum, takes 20 characters. to_chars writes no
            // terminator, so the end comes from res.ptr.
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, as_integer());
            out.append(buf, res.ptr);
            return;
        }
        case Type::Float:
            append_float(out, as_float());
            return;
        case Type::String:
            out += as_string();
            return;
    }
}

std::string EvalValue::text() const {
    if (type() == Type::String) return as_string();
    std::string out;
    append_text(out);
    return out;
}

std::string EvalValue::debug_form() const {
    switch (type()) {
        case Type::Null: return "Null";
        case Type::Bool: return as_bool() ? "Bool(true)" : "Bool(false)";
        case Type::Integer: return "Integer(" + std::to_string(as_integer()) + ")";
        case Type::Float: return "Float(" + format_float_debug(as_float()) + ")";
        case Type::String: return "String(" + quote_text(as_string()) + ")";
    }
    return "?";
}

bool EvalValue::truthy() const {
    switch (type()) {
        case Type::Null: return false;
        case Type::Bool: return as_bool();
        case Type::Integer: return as_integer() != 0;
        case Type::Float: return as_float() != 0.0;  // NaN compares unequal, so it is true
        // Only the empty string and exactly "false" are false; the strings "0" and "False" are
        // true, although the integer 0 is false.
        case Type::String: return !as_string().empty() && as_string() != "false";
    }
    return false;
}

}  // namespace kl::eval
