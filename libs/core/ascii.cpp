/*
 * Reads and compares text byte by byte, with no locale involved. The case functions fold A-Z
 * through the single-character ascii_lower, and the number parsers return nullopt unless the
 * entire text is a number that fits.
 */
#include "core/ascii.hpp"

#include <charconv>
#include <limits>

namespace kl {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    const auto begin = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty view that still points at the end of `text`.
    if (begin == std::string_view::npos) return text.substr(text.size());
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps: after 1844674407370955161 a 5 still fits, a
        // 6 does not.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
    // from_chars takes a "-" of its own but no "+"; one sign at most.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this, "+-5" would be read as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first non-digit without an error, so "12x" is caught only by `end`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace kl
