// The hidden answer at a real (pseudo-)terminal: keys typed one by one, the
// stars and erasures the operator sees, and Escape.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "prompt/prompt.hpp"

namespace {

struct Session {
    std::string screen;  // everything the terminal showed, as the terminal sent it
    int status = -1;
};

// Runs secret("Value: ") in a child on a new pseudo-terminal, types `keys`
// once the question shows, and collects the screen; the child prints
// "answer[<text>]" or "error[<message>]" when it is done.
Session type_secret(const std::string& keys) {
    Session s;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return s;
    }
    if (pid == 0) {
        std::string line;
        try {
            line = "answer[" + kl::prompt::terminal_prompt()->secret("Value: ") + "]";
        } catch (const kl::Error& e) {
            line = std::string("error[") + e.what() + "]";
        }
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    auto read_some = [&] {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) s.screen.append(buf, static_cast<std::size_t>(n));
        return n > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.screen.find("Value: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        if (!read_some()) break;
    for (char k : keys) {
        (void)!::write(master, &k, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (read_some()) {
    }
    ::close(master);
    ::waitpid(pid, &s.status, 0);
    return s;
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
        const Session s = type_secret(c.keys);
        EXPECT_EQ(s.screen, c.screen);
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0);
    }
}

}  // namespace
