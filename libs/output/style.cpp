/*
 * Wraps text in ANSI sequences, and measures and pads text that may already contain them. The
 * named styles pass their code to wrap, which asks colour_enabled on each call; pad_right counts
 * with visible_width, so painted text still lines up.
 */
#include "output/style.hpp"

#include <cstdlib>

namespace kl::style {

namespace {

std::string wrap(std::string_view code, std::string_view s) {
    if (!colour_enabled()) return std::string(s);
    std::string out = "\x1b[";
    out += code;
    out += 'm';
    out += s;
    // Resets every attribute, so a styled piece nested in another also ends the outer style.
    out += "\x1b[0m";
    return out;
}

}  // namespace

bool colour_enabled() {
    const char* v = std::getenv("NO_COLOR");
    return !(v && *v);
}

std::string red(std::string_view s) { return wrap("31", s); }
std::string green(std::string_view s) { return wrap("32", s); }
std::string yellow(std::string_view s) { return wrap("33", s); }
std::string cyan(std::string_view s) { return wrap("36", s); }
std::string white(std::string_view s) { return wrap("37", s); }
std::string bright_cyan(std::string_view s) { return wrap("96", s); }
std::string bold(std::string_view s) { return wrap("1", s); }
std::string dimmed(std::string_view s) { return wrap("2", s); }
std::string bold_red(std::string_view s) { return wrap("1;31", s); }
std::string bold_green(std::string_view s) { return wrap("1;32", s); }
std::string bold_cyan(std::string_view s) { return wrap("1;36", s); }
std::string blue(std::string_view s) { return wrap("34", s); }

std::size_t visible_width(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
            // Skips ESC and '[', then the parameters; the for loop's ++i steps over the final
            // byte. In "\x1b[31mok", i stops at 4 ('m') and the result is 2.
            i += 2;
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
            continue;
        }
        // Bytes 10xxxxxx continue a code point, so the two-byte "é" counts once.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    auto w = visible_width(s);
    if (w < width) out.append(width - w, ' ');
    return out;
}

}  // namespace kl::style
