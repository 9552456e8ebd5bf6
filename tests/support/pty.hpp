#pragma once
// Runs a program on a pseudo-terminal, for tests of what a command does when
// a person sits at it: its stdin, stdout and stderr are all the terminal, so
// the program sees a terminal and its prompts and answers share one stream.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kl::test {

class PtyProcess {
public:
    // Starts argv[0] (a path) with `env` added to the inherited environment.
    // Throws std::runtime_error when the terminal or the process cannot be had.
    PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~PtyProcess();  // kills a program still running
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Reads until `text` appears in the output or `limit` passes; whether it appeared.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Types `bytes` on the terminal.
    void write(std::string_view bytes);
    // Reads everything until the program ends and returns its exit status
    // (128 + signal when killed); a program still running after `limit` is
    // killed.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything the program wrote so far (line ends as the terminal made them: "\r\n").
    const std::string& output() const { return output_; }

private:
    enum class Read { data, nothing, end };
    // Reads what arrives within `limit`.
    Read read_some(std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int master_ = -1;
    bool done_ = false;
    int status_ = -1;
    std::string output_;
};

}  // namespace kl::test
