/*
 * Turns playbook texts for durations and memory sizes into whole numbers; an unreadable duration
 * falls back to a fixed value, an unreadable size gives none.
 */
#include "playbook/executor_support.hpp"

#include <limits>
#include <optional>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace kl::playbook {

namespace {

// Takes off every repeat of the unit, so "5mm" is read like "5m" and gives 300 seconds.
std::string_view strip_trailing(std::string_view s, char unit) {
    while (!s.empty() && s.back() == unit) s.remove_suffix(1);
    return s;
}

}  // namespace

std::uint64_t parse_playbook_duration_secs(std::string_view text) {
    text = trim_unicode_whitespace(text);
    if (text.empty()) return 10;
    if (text.back() == 'm') {
        auto minutes = unsigned_decimal(strip_trailing(text, 'm'));
        // Dividing the limit by 60 shows beforehand whether the product below would wrap.
        if (!minutes || *minutes > std::numeric_limits<std::uint64_t>::max() / 60) return 60;
        return *minutes * 60;
    }
    if (text.back() == 's') return unsigned_decimal(strip_trailing(text, 's')).value_or(10);
    return unsigned_decimal(text).value_or(10);
}

std::optional<std::uint64_t> parse_memory_size(std::string_view text) {
    // White space is Unicode's: a size copied from a document may carry a
    // no-break space.
    text = kl::trim_unicode_whitespace(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t multiplier = 1;
    // Only the last character picks the unit, so "2gb" is refused for its 'b'. The units are
    // powers of 1024.
    switch (text.back()) {
        case 'G': case 'g': multiplier = 1073741824; break;
        case 'M': case 'm': multiplier = 1048576; break;
        case 'K': case 'k': multiplier = 1024; break;
        default:
            if (text.back() < '0' || text.back() > '9') return std::nullopt;
    }
    // A multiplier above 1 means that one unit letter stands at the end. Trimming again after
    // cutting it lets "512 m" read like "512m".
    if (multiplier != 1) text = kl::trim_unicode_whitespace(text.substr(0, text.size() - 1));
    auto value = unsigned_decimal(text);
    if (!value || *value > std::numeric_limits<std::uint64_t>::max() / multiplier) return std::nullopt;
    return *value * multiplier;
}

}  // namespace kl::playbook
