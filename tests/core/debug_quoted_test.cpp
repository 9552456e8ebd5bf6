/*
 * Compares ways of making outside text printable. The quoted form wraps the text and escapes the
 * delimiter and backslashes; the terminal forms leave those alone but also escape characters that
 * reorder a line. The form for several lines differs from the plain one in letting line feeds and
 * tabs through. Bytes that are not UTF-8 become U+FFFD, spelled ef bf bd in the expected texts.
 */
#include <gtest/gtest.h>

#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"

namespace {

TEST(DebugQuoted, EscapesTheQuoteBackslashAndControls) {
    struct Case {
        std::string text;
        // Only this delimiter is escaped; the other kind of quote stays as typed.
        char quote;
        std::string want;
    };
    // The cut sequence e2 82 gives two U+FFFD here, one for each byte, where terminal_safe gives a
    // single one.
    const Case cases[] = {
        {"plain", '"', "\"plain\""},
        {"", '"', "\"\""},
        {"say \"hi\"", '"', "\"say \\\"hi\\\"\""},
        {"it's", '"', "\"it's\""},
        {"it's", '\'', "'it\\'s'"},
        {"a\\b", '"', "\"a\\\\b\""},
        {"t\tn\nr\r", '"', "\"t\\tn\\nr\\r\""},
        {std::string("nul\0", 4), '"', "\"nul\\0\""},
        {"bell\x07 esc\x1b del\x7f", '"', "\"bell\\u{7} esc\\u{1b} del\\u{7f}\""},
        {"c1\xc2\x85", '"', "\"c1\\u{85}\""},                   // NEL, a C1 control
        {"a\xc3\xa7\xc3\xa3o \xe2\x9c\x93", '"', "\"a\xc3\xa7\xc3\xa3o \xe2\x9c\x93\""},  // printable: as is
        {"bad\xff", '"', "\"bad\xef\xbf\xbd\""},              // not UTF-8: U+FFFD
        {"cut\xe2\x82", '"', "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::debug_quoted(c.text, c.quote), c.want) << c.text;
}

TEST(TerminalSafe, EscapesOnlyControlAndReorderingCharacters) {
    // Some literals are split in two because a hex escape takes every hex digit after it: without
    // the split, the f of fdp would join \xae.
    const std::pair<std::string, std::string> cases[] = {
        {"db-01", "db-01"},
        {"say \"hi\" a\\b it's", "say \"hi\" a\\b it's"},  // quotes and backslashes as typed
        {"x\x1b[31mred\x1b]0;t\x07", "x\\u{1b}[31mred\\u{1b}]0;t\\u{7}"},
        {"t\tn\nr\r del\x7f", "t\\tn\\nr\\r del\\u{7f}"},
        {"csi\xc2\x9b" "2J", "csi\\u{9b}2J"},  // the one-character C1 introducer
        {"a\xc3\xa7\xc3\xa3o \xe2\x9c\x93", "a\xc3\xa7\xc3\xa3o \xe2\x9c\x93"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd"},  // one U+FFFD for the whole cut sequence
        // The characters that reorder a line: an override, an isolate, a mark.
        {"evil\xe2\x80\xae" "fdp.exe", "evil\\u{202e}fdp.exe"},
        {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "\\u{2066}x\\u{2069} \\u{200f} \\u{61c}"},
        // Right-to-left letters themselves stay: only the controls go.
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kl::terminal_safe(text), want) << text;
}

TEST(TerminalSafe, LinesKeepTheirBreaksAndTabsOnly) {
    // The explicit length 14 keeps the bytes after the embedded NUL, up to and including the final
    // \xff. A carriage return is escaped even right before a line feed, so CRLF input shows its
    // \r.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"one\ntwo\n", "one\ntwo\n"},
        {"a\tb\n\n", "a\tb\n\n"},
        {"ok\n\x1b[2Jcleared\x1b]0;t\x07\nend", "ok\n\\u{1b}[2Jcleared\\u{1b}]0;t\\u{7}\nend"},
        {"over\rwritten\r\n", "over\\rwritten\\r\n"},  // a carriage return could hide the line
        {std::string("nul\0x\n\xe2\x80\xae" "gpj\n\xff", 14), std::string("nul\\0x\n\\u{202e}gpj\n\xef\xbf\xbd")},
        {"inst\xc3\xa2ncia\n\xe2\x9c\x93 ok", "inst\xc3\xa2ncia\n\xe2\x9c\x93 ok"},
        {"crlf\r\n\tat Main.run(Main.java)", "crlf\\r\n\tat Main.run(Main.java)"},
        {"cut\xe2\x82\nnext", "cut\xef\xbf\xbd\nnext"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kl::terminal_safe_lines(text), want) << text;
}

}  // namespace
