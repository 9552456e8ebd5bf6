#pragma once
// The built program on a pseudo-terminal: stdin, stdout and stderr are the
// terminal, answers are typed when a question appears.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kl::test {

struct PtyResult {
    int status = -1;     // exit status, 128 + signal, or -1 when it had to be killed
    std::string screen;  // everything written to the terminal
};

// Runs build/kestrolane with `args` and NO_COLOR=1 plus `env`; each time the
// output shows the first text of the next pair, its second text is typed.
PtyResult run_on_pty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::vector<std::pair<std::string, std::string>>& answers,
                     std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kl::test
