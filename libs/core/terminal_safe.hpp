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

// Outside text of many lines shown whole (a container's logs, a file's
// content): each line as `terminal_safe` gives it, its line feeds and tabs
// kept as they are. A carriage return is escaped: it would let a line write
// over what came before it.
std::string terminal_safe_lines(std::string_view text);

}  // namespace kl
