/*
 * Runs a child on a new pseudo-terminal and gives the test the master side to read and type on.
 * Output is only collected while a wait or finish() is reading; it is appended to one growing
 * screen text, in which a position marks how far earlier waits have matched. The usual order is
 * start or exec, then waits and keys in turn, then finish() for the exit status. Once finish() has
 * reaped the child, the destructor has only the terminal left to close.
 */
#include "support/pty.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <thread>

namespace kl::test {

namespace {

// In the parent, `master` receives the terminal's controlling end. A failed fork is recorded as a
// test failure and -1 is still returned, which the destructor knows not to signal.
pid_t fork_on_pty(int& master) {
    // A wide terminal: no line of the tests wraps.
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 250;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) ADD_FAILURE() << "forkpty failed";
    return pid;
}

}  // namespace

PtySession PtySession::start(const std::function<int()>& fn) {
    int master = -1;
    const pid_t pid = fork_on_pty(master);
    if (pid == 0) {
        // The child never returns into the test: an escaping exception
        // would run the rest of the suite a second time.
        int status = 70;
        // Both handlers leave the status at 70, and their message goes to stderr, which is the
        // terminal, so it shows up in the screen text.
        try {
            status = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "uncaught: %s\n", e.what());
        } catch (...) {
            std::fputs("uncaught exception\n", stderr);
        }
        // _exit skips the flush that a normal exit does; output still buffered would be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return PtySession(pid, master);
}

PtySession PtySession::exec(const std::string& program, const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            const std::optional<std::string>& stderr_log) {
    int master = -1;
    const pid_t pid = fork_on_pty(master);
    if (pid == 0) {
        if (stderr_log) {
            // The copy dup2 makes does not inherit O_CLOEXEC, so descriptor 2 survives the exec
            // while `log` itself is closed. A log that cannot be set up ends the child with 126, a
            // failed exec with 127.
            const int log = ::open(stderr_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(126);
        }
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    return PtySession(pid, master);
}

// The source gives up both the process and the descriptor; otherwise its destructor would kill the
// child and close the terminal that now belong to the new object.
PtySession::PtySession(PtySession&& other) noexcept
    : pid_(other.pid_), master_(other.master_), screen_(std::move(other.screen_)), seen_(other.seen_) {
    other.pid_ = -1;
    other.master_ = -1;
}

PtySession::~PtySession() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Appends at most one read to the screen. False covers a timeout, a closed terminal and an error
// alike, so callers treat it as nothing more to come.
bool PtySession::read_some(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char buf[1024];
    ssize_t n = 0;
    do {
        n = ::read(master_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool PtySession::wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // With "Name: Port: " on the screen, waiting for "Name:" moves seen_ to 5, and waiting for
        // "Port:" then matches at 6 and moves it to 11 without another read. Searching again from
        // seen_ after each read also finds a text that arrived split over two reads.
        const auto at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left)) {
            ADD_FAILURE() << "never showed " << testing::PrintToString(text) << "; screen:\n" << screen_;
            return false;
        }
    }
}

void PtySession::type(const std::string& keys) {
    for (char k : keys) {
        ssize_t n = 0;
        do {
            n = ::write(master_, &k, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            ADD_FAILURE() << "typing on the terminal: " << std::strerror(errno);
            return;
        }
        // Gives the child time to take one key before the next arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PtySession::press(const std::string& key) {
    ssize_t n = 0;
    do {
        n = ::write(master_, key.data(), key.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as a failure instead of being continued, since the rest would reach the
    // child as a separate piece.
    if (n != static_cast<ssize_t>(key.size())) ADD_FAILURE() << "pressing a key on the terminal: " << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int PtySession::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output first: the child may be blocked on writes nobody reads.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left)) break;
    }
    int status = 0;
    // WNOHANG keeps the wait within the deadline: the child can have closed the terminal and still
    // be running.
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reaped = ::waitpid(pid_, &status, WNOHANG);
    }
    if (reaped == 0) {
        ADD_FAILURE() << "still running after " << limit.count() << " ms; killed; screen:\n" << screen_;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // The process is reaped and its id may be reused, so the destructor must not signal it.
    pid_ = -1;
    // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kl::test
