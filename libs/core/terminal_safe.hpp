#pragma once
// Outside text echoed to a terminal.

#include <string>
#include <string_view>

namespace kl {

// Outside text (an id typed or received, a name read from the host) as it
// may be echoed to a terminal: its control characters (C0, DEL, C1: line
// breaks, terminal escape sequences) escaped as in `debug_quoted`, the
// characters that reorder text (U+202E and the other bidirectional
// controls) as "\u{202e}", each maximal run of bytes that are not UTF-8 as
// U+FFFD, every other character as it is.
std::string terminal_safe(std::string_view text);

// A text of several lines (a report, a log tail, a command's output) as
// `terminal_safe` shows each of its lines, with the line breaks ("\n") and
// tabs as they are: neither moves back over text already shown. A "\r",
// which would write over its own line, is escaped like any other control.
std::string terminal_safe_lines(std::string_view text);

}  // namespace kl
