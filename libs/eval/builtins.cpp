/*
 * Runs the builtin functions of the reference language. apply_builtin picks the function by exact
 * name, checks the argument count where it is fixed, and works mostly on the text forms of the
 * arguments. Results that can grow are held to kMaxTextBytes, either by computing the size before
 * building the text or by checking the finished string. Failures leave as thrown EvalError values,
 * and nothing is kept between calls.
 */
#include "eval/builtins.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/ascii.hpp"
#include "eval/error.hpp"
#include "eval/random.hpp"
#include "eval/text.hpp"

namespace kl::eval {

namespace {

void check_arity(std::string_view name, const std::vector<EvalValue>& args, std::size_t expected) {
    if (args.size() != expected) throw EvalError::arity_mismatch(std::string(name), expected, args.size());
}

// The limit is inclusive: 4194304 bytes pass, one more throws.
void check_size(std::string_view name, std::size_t size) {
    if (size > kMaxTextBytes) {
        throw EvalError::type_mismatch("a result of at most " + std::to_string(kMaxTextBytes) + " bytes from `" +
                                           std::string(name) + "`",
                                       std::to_string(size) + " bytes");
    }
}

EvalValue checked_string(std::string_view name, std::string s) {
    check_size(name, s.size());
    return EvalValue::string(std::move(s));
}

// Shared by `exists` and `default`, so both agree on what counts as absent. Only null and the
// empty string do; 0, false and a string of blanks count as present.
bool is_empty_or_null(const EvalValue& v) {
    return v.is_null() || (v.type() == EvalValue::Type::String && v.as_string().empty());
}

std::size_t random_length(std::string_view name, const EvalValue& v) {
    // Stays at -1 for null, so that null ends in the same rejection as a negative number.
    std::int64_t length = -1;
    switch (v.type()) {
        case EvalValue::Type::Integer:
            length = v.as_integer();
            break;
        case EvalValue::Type::Float: {
            const double d = v.as_float();
            // Casting a NaN or out-of-range double to an integer is undefined, so those cases are
            // settled before the cast. The two clamped values are then rejected by the range
            // checks below, while NaN becomes length 0. In range, the cast drops the fraction:
            // 12.9 gives 12 and -0.5 gives 0.
            if (std::isnan(d)) {
                length = 0;
            } else if (d >= 9223372036854775807.0) {
                length = std::numeric_limits<std::int64_t>::max();
            } else if (d <= -9223372036854775808.0) {
                length = std::numeric_limits<std::int64_t>::min();
            } else {
                length = static_cast<std::int64_t>(d);
            }
            break;
        }
        case EvalValue::Type::Bool:
            length = v.as_bool() ? 1 : 0;
            break;
        case EvalValue::Type::String:
            // Text that does not parse as a number becomes -1 and is refused below.
            length = kl::signed_decimal(v.as_string()).value_or(-1);
            break;
        case EvalValue::Type::Null:
            break;
    }
    if (length < 0) {
        throw EvalError::type_mismatch("non-negative integer for `" + std::string(name) + "` length", v.debug_form());
    }
    if (length > kMaxRandomLength) {
        throw EvalError::type_mismatch(
            "a length of at most " + std::to_string(kMaxRandomLength) + " for `" + std::string(name) + "`",
            v.debug_form());
    }
    return static_cast<std::size_t>(length);
}

// Replaces matches from left to right without overlap and does not search the inserted text again.
// The result size is worked out first, so an oversized result throws before its memory is
// reserved. For "aaa" with "aa" replaced by "b", count is 1, the size is 3 - 2 + 1 = 2 and the
// result is "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // The empty text matches before every character and at the end.
        std::size_t chars = 0;
        for (std::size_t i = 0; i < text.size(); i += decode_utf8_char(text, i).length) ++chars;
        // One copy of `to` goes in front and one after each character: "ab" with "-" has 2
        // characters, so 2 + 3 * 1 = 5 bytes, "-a-b-".
        check_size("replace", text.size() + (chars + 1) * to.size());
        out.reserve(text.size() + (chars + 1) * to.size());
        out.append(to);
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t len = decode_utf8_char(text, i).length;
            out.append(text.substr(i, len));
            out.append(to);
            i += len;
        }
        return out;
    }
    std::size_t count = 0;
    // Has to step over matches exactly as the copying loop below does, or the checked size would
    // not be that of the result.
    for (std::size_t p = text.find(from); p != std::string_view::npos; p = text.find(from, p + from.size())) ++count;
    // Matches do not overlap, so count * from.size() is at most text.size() and the subtraction
    // cannot wrap.
    const std::size_t size = text.size() - count * from.size() + count * to.size();
    check_size("replace", size);
    out.reserve(size);
    std::size_t pos = 0;
    for (std::size_t p = text.find(from); p != std::string_view::npos; p = text.find(from, pos)) {
        out.append(text.substr(pos, p - pos));
        out.append(to);
        pos = p + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Encodes byte by byte, so a multi-byte character yields several escapes: "é" in UTF-8 becomes
// "%C3%A9", and a space "%20". The output can be three times as long as the input; the caller
// checks its size.
std::string url_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside kDigits.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        }
    }
    return out;
}

// An unsigned decimal with an optional leading '+', as an unsigned 32-bit value.
bool parse_u32(std::string_view text, std::uint32_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_ipv4(std::string_view text, std::uint32_t& out) {
    if (text.size() > 15) return false;
    std::uint32_t addr = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stops after three digits; a fourth one is then caught by the dot test of the next part
        // or, in the last part, by the end-of-text test.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
        addr = (addr << 8) | value;
    }
    if (pos != text.size()) return false;
    out = addr;
    return true;
}

std::string format_ipv4(std::uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
           std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

std::string cidr_host(const EvalValue& network_value, const EvalValue& host_value) {
    const std::string host_text = host_value.text();
    std::uint32_t host = 0;
    if (!parse_u32(trim_unicode_whitespace(host_text), host)) {
        throw EvalError::type_mismatch("número de host", host_text);
    }
    const std::string network = network_value.text();
    const std::size_t slash = network.find('/');
    std::uint32_t addr = 0;
    std::uint32_t prefix = 0;
    // The order matters: the missing slash is ruled out before the text is cut at it, and prefix
    // is compared once it has been parsed. Prefixes 31 and 32 are refused because the host count
    // below would leave no host, or wrap.
    if (slash == std::string::npos || !parse_ipv4(std::string_view(network).substr(0, slash), addr) ||
        !parse_u32(std::string_view(network).substr(slash + 1), prefix) || prefix > 30) {
        throw EvalError::type_mismatch("CIDR IPv4 (até /30)", network);
    }
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. The next
    // line shifts in 64 bits for the same reason, and its - 2 leaves out the network and broadcast
    // addresses: /30 allows 2 hosts.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::uint64_t max_host = (std::uint64_t{1} << (32 - prefix)) - 2;
    if (host < 1 || host > max_host) {
        throw EvalError::type_mismatch("host entre 1 e " + std::to_string(max_host) + " em " + network,
                                       std::to_string(host));
    }
    // host fits in the bits the mask cleared, so the sum cannot carry into the network part.
    return format_ipv4((addr & mask) + host);
}

}  // namespace

// The arguments may be moved from, as `default` does, so the caller should treat them as used up
// afterwards.
EvalValue apply_builtin(std::string_view name, std::vector<EvalValue>& args) {
    if (name == "lower" || name == "upper") {
        check_arity(name, args, 1);
        const std::string text = args[0].text();
        return checked_string(name, name == "lower" ? to_lower(text) : to_upper(text));
    }
    if (name == "exists") {
        check_arity(name, args, 1);
        return EvalValue::boolean(!is_empty_or_null(args[0]));
    }
    // Takes any number of arguments; none gives an empty string. Only strings are counted before
    // building, as their size is known without formatting, so the finished text is checked again
    // to include the other types.
    if (name == "concat") {
        std::size_t size = 0;
        for (const auto& a : args) {
            if (a.type() == EvalValue::Type::String) size += a.as_string().size();
        }
        check_size(name, size);
        std::string out;
        out.reserve(size);
        for (const auto& a : args) a.append_text(out);
        return checked_string(name, std::move(out));
    }
    if (name == "default") {
        check_arity(name, args, 2);
        // Hands the chosen argument back with its type kept: a first argument of 0 or false is
        // returned as it is, not replaced.
        return is_empty_or_null(args[0]) ? std::move(args[1]) : std::move(args[0]);
    }
    if (name == "replace") {
        check_arity(name, args, 3);
        return EvalValue::string(replace_all(args[0].text(), args[1].text(), args[2].text()));
    }
    if (name == "urlencode") {
        check_arity(name, args, 1);
        return checked_string(name, url_encode(args[0].text()));
    }
    if (name == "cidr_host") {
        check_arity(name, args, 2);
        return EvalValue::string(cidr_host(args[0], args[1]));
    }
    if (name == "random.hex" || name == "random.alnum" || name == "random.password") {
        check_arity(name, args, 1);
        const std::size_t length = random_length(name, args[0]);
        const std::string_view alphabet = name == "random.hex"     ? kHexAlphabet
                                             : name == "random.alnum" ? kAlnumAlphabet
                                                                      : kPasswordAlphabet;
        return EvalValue::string(random_text(alphabet, length));
    }
    if (name == "random.uuid") {
        check_arity(name, args, 0);
        return EvalValue::string(random_uuid());
    }
    throw EvalError::unknown_function(std::string(name));
}

}  // namespace kl::eval
