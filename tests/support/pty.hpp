#pragma once
// A child on a new pseudo-terminal (stdin, stdout and stderr all on it), for
// tests of what an operator types and sees: the child sees a terminal, and its
// questions and the echoed answers share one stream. Wait for a text on the
// screen, type keys, collect the rest when the child ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

class PtySession {
public:
    // Runs `fn` in the child; its return value is the exit status.
    static PtySession start(const std::function<int()>& fn);
    // Runs `program` with `argv` (argv[0] included) and the environment
    // additions `env` in the child. With `stderr_log`, the child's stderr is
    // appended to that file instead (as `2>>log` does): stdin and stdout stay
    // on the terminal.
    static PtySession exec(const std::string& program, const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env = {},
                           const std::optional<std::string>& stderr_log = std::nullopt);

    PtySession(PtySession&& other) noexcept;
    PtySession& operator=(PtySession&&) = delete;
    ~PtySession();  // kills a child still running

    // Reads until `text` has appeared after what earlier waits consumed;
    // false (and a test failure) when it does not within `limit`. The
    // default is generous: a prompt that follows a few engine calls comes in
    // a second on a quiet machine and took over half a minute on a busy one;
    // only a failing wait runs to the end.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(180));
    // Types `keys`, one byte at a time.
    void type(const std::string& keys);
    // Presses one key whose bytes (an escape sequence) the terminal sends
    // together, in one write.
    void press(const std::string& key);
    // Reads to the end and waits for the child: its exit status (128 + the
    // signal when killed). A child still running after `limit` is killed.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Everything the terminal showed so far (line ends as the terminal made
    // them: "\r\n").
    const std::string& screen() const { return screen_; }
    // The child's process id, for a test that kills it.
    pid_t pid() const { return pid_; }

private:
    PtySession(pid_t pid, int master) : pid_(pid), master_(master) {}
    bool read_some(std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
};

}  // namespace kl::test
