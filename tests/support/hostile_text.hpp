#pragma once
// Texts from outside that would drive an operator's terminal, for the tests
// of what the program echoes: each with the form the program shows it in.

#include <optional>
#include <string>
#include <vector>

namespace kl::test {

struct HostileText {
    std::string name;
    std::string text;   // as the outside sends it
    std::string shown;  // as it must reach the terminal
};

// A hyperlink (OSC 8), a screen clear and colour (CSI, the ESC form and the
// one-byte C1 form), a right-to-left override (U+202E) and a NUL.
const std::vector<HostileText>& hostile_terminal_texts();

// An ordinary text (non-ASCII letters and a symbol, shown as it is), then
// the texts above; without the NUL one unless `with_nul`: an argument, an
// environment value or a file name cannot hold it.
std::vector<HostileText> ordinary_and_hostile_texts(bool with_nul = true);

// `text` as a YAML double-quoted scalar, quotes included: its control
// characters (C0, DEL, C1) written as escapes, every other character as it
// is, so a template or record can carry any of the texts above.
std::string yaml_double_quoted(const std::string& text);

// `text` as octal escapes for every byte, for the format of a shell's
// `printf`: a command in a container writes it back as it is, NUL included.
std::string printf_octal(const std::string& text);

// The first raw terminal control of those texts in `screen` (ESC, NUL, the
// one-byte CSI, U+202E), named with what surrounds it; nothing when there is
// none.
std::optional<std::string> raw_terminal_control(const std::string& screen);

// Those texts as a container's log lines: "log:<text>" and a line feed each.
std::string hostile_log_lines();
// Nothing when each of those lines shows escaped on a terminal `screen` in
// the part from `from` up to `to` (to the end when `to` is empty): `indent`,
// "log:", the text as shown, "\r\n". Otherwise the first one missing.
std::optional<std::string> missing_log_line(const std::string& screen, const std::string& from, const std::string& to,
                                            const std::string& indent);

}  // namespace kl::test
