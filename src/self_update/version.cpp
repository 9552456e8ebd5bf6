/*
 * Reads version text into numbers and prerelease identifiers, and orders two such values. Parsing
 * is strict and gives nullopt instead of a partial result. compare depends on that: numeric
 * identifiers let through by parse_version have no leading zeros, so they can be ordered by length
 * and then as text. A Version filled in by hand must keep the same rule.
 */
#include "self_update/version.hpp"

#include <algorithm>
#include <charconv>

#include "self_update/release.hpp"

namespace kl::self_update {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool read_number(std::string_view s, std::uint64_t& out) {
    // "0" passes and "01" does not, so each number has one spelling.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars reports a value past 64 bits as an error, so 18446744073709551616 is refused
    // instead of wrapping.
    return ec == std::errc() && end == s.data() + s.size();
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = is_digits(a), bn = is_digits(b);
    // Without leading zeros the longer number is the larger: "9" comes before "10" by length, with
    // no conversion that could overflow.
    if (an && bn) {
        // Numeric identifiers compare as numbers of any length.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier comes before one with letters, so 1.0.0-1 is older than 1.0.0-rc.
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // Only the first '-' splits: "1.2.3-rc-1" has the single identifier "rc-1".
    std::string_view core = text.substr(0, text.find('-'));
    // True only when a '-' was found; "1.2.3-" therefore enters the loop and fails on its empty
    // identifier.
    if (core.size() < text.size()) {
        std::string_view pre = text.substr(core.size() + 1);
        while (true) {
            auto dot = pre.find('.');
            std::string_view id = pre.substr(0, dot);
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.prerelease.emplace_back(id);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    if (!read_number(core.substr(0, first), v.major) || !read_number(core.substr(first + 1, second - first - 1), v.minor) ||
        !read_number(core.substr(second + 1), v.patch))
        return std::nullopt;
    return v;
}

std::optional<Version> parse_version_output(std::string_view text) {
    std::string prefix = std::string(kProductName) + " ";
    // The rest must parse to its last character, so a trailing newline gives nullopt.
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    return parse_version(text.substr(prefix.size()));
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    bool a_pre = !a.prerelease.empty(), b_pre = !b.prerelease.empty();
    if (a_pre != b_pre) return a_pre ? std::strong_ordering::less : std::strong_ordering::greater;
    std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    // With all shared identifiers equal, the shorter list is older: rc before rc.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kl::self_update
