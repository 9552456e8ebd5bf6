#include "actions/report_text.hpp"

#include <fmt/format.h>

namespace kl::actions {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // Back off over continuation bytes so the cut falls before the lead byte
    // of the character the limit splits.
    while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return text.substr(0, cut);
}

std::string truncate_output(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return fmt::format("{}...\n[truncated, {} bytes total]", utf8_prefix(text, limit), text.size());
}

}  // namespace kl::actions
