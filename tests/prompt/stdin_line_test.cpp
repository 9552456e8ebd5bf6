// The answer read from standard input without a terminal: one line, within
// a bound no real answer reaches, so that a stream with no line break never
// fills the memory.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/error.hpp"
#include "prompt/prompt.hpp"

namespace {

// Standard input read from `fd` for the lifetime of the object.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The hidden answer (read as the next stdin line, there being no terminal)
// to what a writer sends: `input` once, then, when `endless`, 'x' bytes
// until the reader stops listening (or, should it never stop, 8 MiB of
// them, so that a reader without a bound fails the test rather than hangs
// it). "answer[<text>]" or "error[<message>]".
std::string answer_to(const std::string& input, bool endless) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
    std::thread writer([fd = sv[1], input, endless] {
        auto send_all = [fd](const std::string& bytes) {
            for (std::size_t off = 0; off < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return false;
                off += static_cast<std::size_t>(n);
            }
            return true;
        };
        if (send_all(input) && endless)
            for (int chunk = 0; chunk < 128 && send_all(std::string(64 * 1024, 'x')); ++chunk) {
            }
        ::close(fd);
    });
    std::string result;
    {
        StdinFrom in(sv[0]);
        ::close(sv[0]);
        try {
            result = "answer[" + kl::prompt::terminal_prompt()->secret("") + "]";
        } catch (const kl::Error& e) {
            result = std::string("error[") + e.what() + "]";
        }
    }  // the reader's end closes here: an endless writer stops
    writer.join();
    return result;
}

TEST(AnswerFromStdin, ALineWithinTheBoundIsTheAnswerAnEndlessOneFails) {
    const std::string at_bound(std::size_t{1} << 20, 'a');
    struct Case {
        std::string input;
        bool endless;
        std::string result;
    };
    const Case cases[] = {
        {"hunter2\n", false, "answer[hunter2]"},
        {"s3cret\r\nnext line\n", false, "answer[s3cret]"},
        {at_bound + "\n", false, "answer[" + at_bound + "]"},
        {at_bound + "b\n", false, "error[input line longer than 1048576 bytes]"},
        {"", true, "error[input line longer than 1048576 bytes]"},
    };
    for (const Case& c : cases) {
        const std::string got = answer_to(c.input, c.endless);
        EXPECT_EQ(got.size(), c.result.size());
        EXPECT_TRUE(got == c.result) << got.substr(0, 80);
    }
}

}  // namespace
