/*
 * Builds yes/no, menu, free-text and bounded-number questions on the Prompt interface alone, so
 * they behave the same at a terminal and under scripted answers. Each function composes its
 * question text once, then loops: ask through line(), trim the reply, return it if usable,
 * otherwise ask again with the same text. The loops have no retry limit; they end on a usable
 * answer or on an error that line() throws.
 */
#include <charconv>
#include <string>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "prompt/prompt.hpp"

namespace kl::prompt {

namespace {

// An answer line without the blanks a terminal leaves around it.
std::string trimmed(std::string_view s) { return std::string(kl::trim_ascii(s, " \t\r\n")); }

// The whole text must be a number: "12" gives 12, while "12x", "+5", the empty text and a value
// past 64 bits give none.
std::optional<std::int64_t> whole_number(const std::string& s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

bool confirm(Prompt& p, std::string_view question, bool default_yes) {
    const std::string q = std::string(question) + (default_yes ? " [Y/n] " : " [y/N] ");
    for (;;) {
        std::string a = kl::ascii_lower(trimmed(p.line(q)));
        if (a.empty()) return default_yes;
        if (a == "y" || a == "yes") return true;
        if (a == "n" || a == "no") return false;
    }
}

std::size_t choose(Prompt& p, std::string_view question, const std::vector<std::string>& options,
                   std::optional<std::size_t> preselected) {
    // Without a terminal the error names the menu by its question; its
    // options would only bury that line.
    if (!p.interactive())
        throw Error((question.empty() ? std::string("menu") : std::string(question)) + ": not a terminal");
    // A list without a question of its own starts with its first option:
    // no empty line stands where the question would be.
    std::string q(question);
    if (!q.empty()) q += "\n";
    for (std::size_t i = 0; i < options.size(); ++i)
        q += "  " + std::to_string(i + 1) + ") " + terminal_safe(options[i]) + "\n";
    q += "Select [1-" + std::to_string(options.size()) + "]";
    // A preselected index outside the list counts as none: no default is shown, and an empty
    // answer asks again.
    if (preselected && *preselected < options.size()) q += " (default " + std::to_string(*preselected + 1) + ")";
    q += ": ";
    for (;;) {
        std::string a = trimmed(p.line(q));
        if (a.empty() && preselected && *preselected < options.size()) return *preselected;
        auto n = whole_number(a);
        // The lower bound is tested before the cast, so a negative answer cannot turn into a huge
        // index. With 3 options, "3" returns 2, while "0" and "4" ask again.
        if (n && *n >= 1 && static_cast<std::size_t>(*n) <= options.size()) return static_cast<std::size_t>(*n - 1);
    }
}

std::string text(Prompt& p, std::string_view question, const std::optional<std::string>& default_value,
                 bool required) {
    const std::string q =
        std::string(question) + (default_value ? " [" + terminal_safe(*default_value) + "]: " : ": ");
    for (;;) {
        std::string a = trimmed(p.line(q));
        if (!a.empty()) return a;
        // Returned as the caller gave it, neither trimmed nor escaped, though the question shows
        // the escaped form.
        if (default_value) return *default_value;
        if (!required) return a;
    }
}

std::int64_t number(Prompt& p, std::string_view question, std::int64_t min, std::int64_t max,
                    std::optional<std::int64_t> default_value) {
    std::string q = std::string(question) + " (" + std::to_string(min) + "-" + std::to_string(max) + ")";
    q += default_value ? " [" + std::to_string(*default_value) + "]: " : ": ";
    for (;;) {
        std::string a = trimmed(p.line(q));
        if (a.empty() && default_value) return *default_value;
        auto n = whole_number(a);
        if (n && *n >= min && *n <= max) return *n;
    }
}

}  // namespace kl::prompt
