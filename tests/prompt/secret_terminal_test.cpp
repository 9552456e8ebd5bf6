// The hidden answer at a real (pseudo-)terminal: keys typed one by one, the
// stars and erasures the operator sees, and Escape.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "prompt/prompt.hpp"
#include "support/pty.hpp"

namespace {

// The screen of secret("Value: ") at a new terminal with `keys` typed once
// the question shows; the child then prints "answer[<text>]" or
// "error[<message>]".
std::string type_secret(const std::string& keys, int& status) {
    auto session = kl::test::PtySession::start([] {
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
    session.type(keys);
    status = session.finish();
    return session.screen();
}

TEST(SecretAtTerminal, StarsBackspaceEnterAndEscape) {
    struct Case {
        std::string keys;
        std::string screen;
    };
    const Case cases[] = {
        {"abcd\r", "Value: ****\r\nanswer[abcd]"},
        {"abcd\x7f\r", "Value: ****\x1b[1D\x1b[0K\r\nanswer[abc]"},
        {"\x7f" "ab\x08\x7f\x7f" "c\r", "Value: **\x1b[1D\x1b[0K\x1b[1D\x1b[0K*\r\nanswer[c]"},
        {"\r", "Value: \r\nanswer[]"},
        {"p\x01w\r", "Value: **\r\nanswer[pw]"},  // other control keys do nothing
        {"h\xc3\xa9\r", "Value: **\r\nanswer[h\xc3\xa9]"},
        {"ab\x1b", "Value: **\r\nerror[input cancelled]"},
    };
    for (const Case& c : cases) {
        int status = -1;
        EXPECT_EQ(type_secret(c.keys, status), c.screen);
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
