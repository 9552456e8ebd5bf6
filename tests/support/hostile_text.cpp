/*
 * Supplies strings with terminal controls paired with their escaped forms, encoders that carry
 * such text through YAML or a shell's printf, and checks on captured screen text. The table in
 * hostile_terminal_texts() feeds the mixed list, the log lines and missing_log_line(), which looks
 * for the escaped form of what hostile_log_lines() wrote. raw_terminal_control() checks the
 * reverse, that no raw sequence got through, from its own list, so a new kind of control in the
 * table needs an entry there too.
 */
#include "support/hostile_text.hpp"

#include <fmt/core.h>

namespace kl::test {

using namespace std::string_literals;

const std::vector<HostileText>& hostile_terminal_texts() {
    // The literal is split after \x9b because a hex escape would swallow the "0" that follows; the
    // s suffix keeps the text after the NUL.
    static const std::vector<HostileText> texts = {
        {"OSC 8 link", "\x1b]8;;http://evil.example/\x1b\\click\x1b]8;;\x1b\\",
         "\\u{1b}]8;;http://evil.example/\\u{1b}\\click\\u{1b}]8;;\\u{1b}\\"},
        {"CSI", "\x1b[2J\x1b[1;31mred\xc2\x9b" "0m", "\\u{1b}[2J\\u{1b}[1;31mred\\u{9b}0m"},
        {"right-to-left override", "\xe2\x80\xae" "gpj.exe", "\\u{202e}gpj.exe"},
        {"NUL", "nul\0byte"s, "nul\\0byte"},
    };
    return texts;
}

std::vector<HostileText> ordinary_and_hostile_texts(bool with_nul) {
    std::vector<HostileText> texts = {{"ordinary", "instância ✓", "instância ✓"}};
    for (const auto& h : hostile_terminal_texts())
        if (with_nul || h.text.find('\0') == std::string::npos) texts.push_back(h);
    return texts;
}

std::string yaml_double_quoted(const std::string& text) {
    std::string out = "\"";
    // U+0080 to U+009F are two bytes in UTF-8, 0xc2 and then the code point's own value, so c2 9b
    // becomes \x9b and the index skips the second byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += text[i];
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080 to U+009F: a C1 control, which YAML wants escaped.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out + "\"";
}

std::string printf_octal(const std::string& text) {
    std::string out;
    // Three digits each time, so a digit that follows cannot join the escape: ESC and "1" become
    // \033\061.
    for (unsigned char c : text) out += fmt::format("\\{:03o}", c);
    return out;
}

std::optional<std::string> raw_terminal_control(const std::string& screen) {
    for (const std::string& raw : {"\x1b"s, "\0"s, "\xc2\x9b"s, "\xe2\x80\xae"s}) {
        const auto at = screen.find(raw);
        if (at == std::string::npos) continue;
        // The offset is unsigned, so a hit within the first 20 bytes starts at 0 instead of
        // wrapping; a hit at 50 starts at 30.
        const auto from = at < 20 ? 0 : at - 20;
        std::string around = screen.substr(from, 40);
        for (char& c : around)
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        return fmt::format("{} byte(s) {:02x} at {} in \"{}\"", raw.size(), static_cast<unsigned char>(raw[0]), at,
                           around);
    }
    return std::nullopt;
}

std::string hostile_log_lines() {
    std::string lines;
    for (const auto& hostile : hostile_terminal_texts()) lines += "log:" + hostile.text + "\n";
    return lines;
}

std::optional<std::string> missing_log_line(const std::string& screen, const std::string& from, const std::string& to,
                                            const std::string& indent) {
    const auto start = screen.find(from);
    if (start == std::string::npos) return "no \"" + from + "\" on the screen";
    // Searched from `start`, so a `to` that stands earlier on the screen does not count.
    const auto end = to.empty() ? std::string::npos : screen.find(to, start);
    if (!to.empty() && end == std::string::npos) return "no \"" + to + "\" after \"" + from + "\"";
    const std::string part = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const auto& hostile : hostile_terminal_texts())
        if (part.find(indent + "log:" + hostile.shown + "\r\n") == std::string::npos)
            return "the " + hostile.name + " line after \"" + from + "\"";
    return std::nullopt;
}

}  // namespace kl::test
