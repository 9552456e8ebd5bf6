#include "support/pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kl::test {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    if (argv.empty()) throw std::runtime_error("PtyProcess: empty argv");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

PtyProcess::~PtyProcess() {
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

PtyProcess::Read PtyProcess::read_some(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Read::nothing;
    if (ready < 0) return Read::end;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    // EIO: the program closed its side of the terminal (it ended).
    if (n < 0 && errno == EINTR) return Read::nothing;
    if (n <= 0) return Read::end;
    output_.append(buf, static_cast<std::size_t>(n));
    return Read::data;
}

bool PtyProcess::wait_for(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || read_some(std::min(left, std::chrono::milliseconds(100))) == Read::end) break;
    }
    return output_.find(text) != std::string::npos;
}

void PtyProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("writing to the terminal: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int PtyProcess::wait(std::chrono::milliseconds limit) {
    if (done_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output first: the program may wait for its writes to be read.
    while (std::chrono::steady_clock::now() < deadline && read_some(std::chrono::milliseconds(100)) != Read::end) {
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) {
        // Output ended but not yet reaped: give it what time is left.
        bool reaped = false;
        while (!reaped && std::chrono::steady_clock::now() < deadline) {
            reaped = ::waitpid(pid_, &raw, WNOHANG) == pid_;
            if (!reaped) ::usleep(10'000);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
        }
    }
    done_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

}  // namespace kl::test
