/*
 * Runs the built program on a pseudo-terminal from start to end in one call. A single loop
 * collects the output and types each scripted answer once its question has appeared, in the order
 * given. It ends when the terminal closes, typing fails or the limit runs out; the child is then
 * reaped and the screen text returned.
 */
#include "support/pty_run.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/support.hpp"

namespace kl::test {

PtyResult run_on_pty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::vector<std::pair<std::string, std::string>>& answers, std::chrono::seconds limit) {
    std::vector<std::string> argv{kestrolane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of `argv`, which must stay unchanged until the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        setenv("NO_COLOR", "1", 1);
        // Applied after NO_COLOR, so a test can give that variable another value.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    PtyResult r;
    std::size_t next = 0, searched = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked even while the program prints
        // nothing.
        int n = poll(&p, 1, 100);
        if (n > 0) {
            ssize_t got = read(master, buf, sizeof buf);
            if (got <= 0) break;  // EIO once the child closed the terminal
            r.screen.append(buf, static_cast<std::size_t>(got));
        }
        if (next < answers.size()) {
            // The search starts behind the previous question, so two pairs that both wait for
            // "Name?" need it to appear twice. It runs even when nothing new was read, because one
            // read can bring several questions and each turn answers just one.
            std::size_t at = r.screen.find(answers[next].first, searched);
            if (at != std::string::npos) {
                searched = at + answers[next].first.size();
                std::string typed = answers[next].second;
                if (write(master, typed.data(), typed.size()) < 0) break;
                ++next;
            }
        }
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    // Past the deadline the status keeps its -1, the same value a failed fork returns with an
    // empty screen.
    if (std::chrono::steady_clock::now() <= deadline)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace kl::test
