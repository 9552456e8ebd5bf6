/*
 * Quotes one word for a POSIX shell, leaving it bare when every character is known to need no
 * quoting.
 */
#include "deploy/shell_quote.hpp"

#include "core/unicode_alnum.hpp"
#include "core/utf8.hpp"

namespace kl::deploy {

namespace {

bool needs_no_quotes(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8_char(text, at);
        at += c.length;
        // Malformed UTF-8 gets quoted, with its bytes kept as they are.
        if (!c.valid) return false;
        if (c.code_point < 0x80 && std::string_view("-_.:/").find(static_cast<char>(c.code_point)) != std::string_view::npos)
            continue;
        if (!is_unicode_alphanumeric(c.code_point)) return false;
    }
    return true;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return {};
    if (needs_no_quotes(text)) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace kl::deploy
