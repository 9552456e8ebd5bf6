// The hidden answer at a real (pseudo-)terminal: keys typed one by one, the
// stars and erasures the operator sees, and Escape.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "prompt/prompt.hpp"
#include "support/pty.hpp"

namespace {

// The screen of secret("Value: ") at a new terminal with `keys` pressed one
// after the other once the question shows (each as one write, as a terminal
// sends a key); the child then prints "answer[<text>]" or "error[<message>]".
// The child's stderr goes nowhere: the screen is what it wrote on stdout.
std::string press_keys(const std::vector<std::string>& keys, int& status) {
    auto session = kl::test::PtySession::start([] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) return 71;
        std::string line;
        try {
            line = "answer[" + kl::prompt::terminal_prompt()->secret("Value: ") + "]";
        } catch (const kl::Error& e) {
            line = std::string("error[") + e.what() + "]";
        }
        std::fputs(line.c_str(), stdout);
        return 0;
    });
    session.wait_for("Value: ");
    for (const std::string& key : keys) session.press(key);
    status = session.finish();
    return session.screen();
}

TEST(SecretAtTerminal, StarsBackspaceEnterAndEscapeOnStdout) {
    const std::string left = "\x1b[D", home = "\x1b[H", home_app = "\x1bOH", del = "\x1b[3~", f5 = "\x1b[15~";
    struct Case {
        std::vector<std::string> keys;
        std::string screen;
    };
    const Case cases[] = {
        {{"a", "b", "c", "d", "\r"}, "Value: ****\r\nanswer[abcd]"},
        {{"a", "b", "c", "d", "\x7f", "\r"}, "Value: ****\x1b[1D\x1b[0K\r\nanswer[abc]"},
        {{"\x7f", "a", "b", "\x08", "\x7f", "\x7f", "c", "\r"}, "Value: **\x1b[1D\x1b[0K\x1b[1D\x1b[0K*\r\nanswer[c]"},
        {{"\r"}, "Value: \r\nanswer[]"},
        {{"p", "\x01", "w", "\r"}, "Value: **\r\nanswer[pw]"},  // other control keys do nothing
        {{"h", "\xc3\xa9", "\r"}, "Value: **\r\nanswer[h\xc3\xa9]"},
        {{"a", "b", "\x1b"}, "Value: **\r\nerror[input cancelled]"},
        // Cursor and editing keys, and an Alt chord, do nothing: their bytes
        // begin with the Escape byte, but they are not Escape.
        {{"a", left, home, "b", del, home_app, f5, "\x1bx", "c", "\r"}, "Value: ***\r\nanswer[abc]"},
        {{"a", left, "\x7f", "\r"}, "Value: *\x1b[1D\x1b[0K\r\nanswer[]"},
        {{"a", del, "\x1b"}, "Value: *\r\nerror[input cancelled]"},
    };
    for (const Case& c : cases) {
        int status = -1;
        EXPECT_EQ(press_keys(c.keys, status), c.screen);
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
