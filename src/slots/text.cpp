/*
 * Text helpers around RE2. replace_matches rebuilds a text with each match replaced by what a
 * callback returns, and unicode_classes rewrites a pattern so that its shorthand classes cover
 * Unicode, which RE2 limits to ASCII. The two are independent and keep no state; the rewritten
 * pattern still has to be compiled by the caller, which is where a malformed one shows up.
 */
#include "slots/text.hpp"

#include <re2/re2.h>

namespace kl::slots {

std::string replace_matches(std::string_view text, const re2::RE2& re, int groups,
                            const std::function<std::string(const std::vector<std::string_view>&)>& with) {
    std::string out;
    // One more than `groups`, because entry 0 holds the whole match. The views handed to the
    // callback point into `text`; a group that took no part arrives empty.
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    std::vector<std::string_view> parts(found.size());
    const re2::StringPiece input(text.data(), text.size());
    std::size_t at = 0;
    while (at <= text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
        const auto start = static_cast<std::size_t>(found[0].data() - text.data());
        out.append(text.substr(at, start - at));
        for (std::size_t i = 0; i < found.size(); ++i) parts[i] = std::string_view(found[i].data(), found[i].size());
        out += with(parts);
        // An empty match moves on by one byte so the scan always ends.
        at = start + found[0].size() + (found[0].empty() ? 1 : 0);
        // The byte stepped over must be copied, or it would be lost. Replacing "x*" by "-" in "ab"
        // gives "-a-b-"; the last empty match moves `at` to 3, past the end, and stops the loop.
        if (found[0].empty() && start < text.size()) out += text[start];
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

namespace {

// Unicode's White_Space property.
constexpr std::string_view kSpaceItems = "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// Letters and other alphabetic characters, marks, decimal digits,
// connector punctuation and the joiners.
constexpr std::string_view kWordItems = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}";

}  // namespace

std::string unicode_classes(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    // Walks the pattern once, tracking whether it is inside brackets: "\d+[\s,]" becomes
    // "\p{Nd}+[", the space items, then ",]".
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            switch (e) {
                case 'd':
                    out += "\\p{Nd}";
                    continue;
                case 'D':
                    out += "\\P{Nd}";
                    continue;
                case 's':
                    // Inside a class the items are added bare, since a nested bracket would be
                    // read as a literal character.
                    out += in_class ? std::string(kSpaceItems) : "[" + std::string(kSpaceItems) + "]";
                    continue;
                case 'w':
                    out += in_class ? std::string(kWordItems) : "[" + std::string(kWordItems) + "]";
                    continue;
                case 'S':
                    if (!in_class) {
                        out += "[^" + std::string(kSpaceItems) + "]";
                        continue;
                    }
                    // A negated set cannot be spelled as a list of items within a class, so here
                    // the escape is copied and keeps RE2's ASCII meaning.
                    break;
                case 'W':
                    if (!in_class) {
                        out += "[^" + std::string(kWordItems) + "]";
                        continue;
                    }
                    break;
                default:
                    break;
            }
            // Copying both characters together keeps an escaped bracket from opening or closing a
            // class. A lone backslash at the end of the pattern does not get here and is copied by
            // itself.
            out += c;
            out += e;
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A "]" first in the class (after a "^") is itself.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            // A named class such as [:alpha:] is copied whole.
            const auto end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(pattern.substr(i + 1, end + 2 - (i + 1)));
                // Leaves `i` on the closing bracket of the name, so that it is not taken for the
                // end of the outer class. Without a ":]" the bracket stays an ordinary character.
                i = end + 1;
            }
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

}  // namespace kl::slots
