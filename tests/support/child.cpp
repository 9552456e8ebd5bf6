/*
 * Forks a child that runs a callable with its output redirected, then reports what it wrote and
 * how it ended. Stderr and captured stdout go through files in a temporary directory, read once
 * the child is reaped, while a piped stdout is read as it comes. exec_in_child() is the same run
 * with a callable that calls execv.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/support.hpp"

namespace kl::test {

namespace {

// A file that cannot be opened gives "".
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

ChildResult run_in_child(const std::function<int()>& fn, Stdout stdout_kind) {
    TempDir dir;
    std::string out_path = (dir / "out").string();
    std::string err_path = (dir / "err").string();
    int out_pipe[2] = {-1, -1};
    if (stdout_kind == Stdout::pipe && ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered here would be copied into the child and turn up in its output too.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::close(err);
        switch (stdout_kind) {
            case Stdout::capture: {
                int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(out, 1);
                ::close(out);
                break;
            }
            case Stdout::pipe:
                ::close(out_pipe[0]);
                ::dup2(out_pipe[1], 1);
                ::close(out_pipe[1]);
                break;
            case Stdout::dev_full: {
                int full = ::open("/dev/full", O_WRONLY);
                ::dup2(full, 1);
                ::close(full);
                break;
            }
            case Stdout::broken_pipe: {
                int p[2];
                if (::pipe(p) != 0) ::_exit(126);
                ::close(p[0]);
                ::dup2(p[1], 1);
                ::close(p[1]);
                break;
            }
            case Stdout::closed: ::close(1); break;
        }
        int status = 125;
        try {
            status = fn();
        } catch (...) {
            // An exception must not leave the child's branch, or the copied test process would go
            // on running tests; it becomes status 125.
            status = 125;
        }
        // _exit does not flush stdio, so buffered output would be lost without this.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    ChildResult r;
    // The parent drops its write end first, or the read loop would never see the end. It drains
    // the pipe before waitpid because a child that filled the pipe would block and never exit.
    if (stdout_kind == Stdout::pipe) {
        ::close(out_pipe[1]);
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
            if (n > 0) {
                r.out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(out_pipe[0]);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    // A child ended by SIGABRT (6) gives 134.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // The kinds that neither capture nor pipe create no such file, so `out` stays empty for them.
    if (stdout_kind != Stdout::pipe) r.out = slurp(out_path);
    r.err = without_test_waits_warning(slurp(err_path));
    return r;
}

// `program` must be a path, as execv does not search PATH. The 127 is returned only when execv
// failed.
ChildResult exec_in_child(const std::string& program, const std::vector<std::string>& argv, Stdout stdout_kind) {
    return run_in_child(
        [&] {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(program.c_str(), args.data());
            return 127;
        },
        stdout_kind);
}

}  // namespace kl::test
