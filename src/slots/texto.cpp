/*
 * Scans declared texts by hand and through RE2, without copying until a result has to be built.
 * Trimming and number reading work on views of the caller's text, so that text must outlive a
 * trimmed view. Replacement walks one match at a time and copies the stretches between matches,
 * handing each match to the caller's function.
 */
#include "slots/texto.hpp"

#include <re2/re2.h>

#include <limits>

namespace kl::slots {

std::string_view trim_blank(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap silently. With n at
        // 1844674407370955161, a next digit 5 still fits and gives the 64-bit maximum; a 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string replace_matches(std::string_view text, const re2::RE2& re, int groups,
                            const std::function<std::string(const std::vector<std::string_view>&)>& with) {
    std::string out;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    std::vector<std::string_view> parts(found.size());
    const re2::StringPiece input(text.data(), text.size());
    std::size_t at = 0;
    while (at <= text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
        const auto start = static_cast<std::size_t>(found[0].data() - text.data());
        out.append(text.substr(at, start - at));
        // The same vector is refilled for each match, and its views point into `text`.
        for (std::size_t i = 0; i < found.size(); ++i) parts[i] = std::string_view(found[i].data(), found[i].size());
        out += with(parts);
        // An empty match moves on by one byte so the scan always ends.
        at = start + found[0].size() + (found[0].empty() ? 1 : 0);
        // The byte stepped over after an empty match is copied here, or it would vanish from the
        // result.
        if (found[0].empty() && start < text.size()) out += text[start];
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

}  // namespace kl::slots
