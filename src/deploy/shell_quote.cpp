#include "deploy/shell_quote.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/utf8.hpp"

namespace kl::deploy {

namespace {

// Letters and digits of every script, by the C library's UTF-8 character
// classes; without that locale only ASCII ones count, which quotes more
// texts but never fewer.
bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return false;
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool needs_no_quotes(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8_char(text, at);
        at += c.length;
        if (!c.valid) return false;
        if (c.code_point < 0x80 && std::string_view("-_.:/").find(static_cast<char>(c.code_point)) != std::string_view::npos)
            continue;
        if (!is_alphanumeric(c.code_point)) return false;
    }
    return true;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return {};
    if (needs_no_quotes(text)) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace kl::deploy
