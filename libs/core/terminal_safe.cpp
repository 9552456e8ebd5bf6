#include "core/terminal_safe.hpp"

#include "core/utf8.hpp"

namespace kl {

std::string terminal_safe(std::string_view text) {
    const std::string lossy = utf8_lossy(text);
    std::string out;
    out.reserve(lossy.size());
    for (std::size_t i = 0; i < lossy.size();) {
        const Utf8Char c = decode_utf8_char(lossy, i);
        if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F))
            append_debug_escaped(out, c.code_point, '\0');
        else
            out.append(lossy, i, c.length);
        i += c.length;
    }
    return out;
}

}  // namespace kl
