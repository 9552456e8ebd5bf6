/*
 * Starts the built program with fork and execve and collects its stdout and stderr on a reader
 * thread while the test polls. The thread appends to buffers under a mutex; out() and err() copy
 * them under the same mutex, and wait_for() searches such copies. wait_exit() reaps the child and
 * records its status, which tells the destructor that there is nothing left to kill. Processes
 * that outlive a run are found separately, by looking for an environment entry under /proc.
 */
#include "support/background_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/support.hpp"

extern char** environ;

namespace kl::test {

// Shared by the object and its reader thread. The mutex guards the two texts and `drained`; the
// descriptors are set before the thread starts, so it reads them without the lock.
struct BackgroundRun::Streams {
    mutable std::mutex mutex;
    std::condition_variable drained_cv;
    std::string out, err;
    int out_fd = -1, err_fd = -1;
    bool drained = false;  // both pipes read to their end
};

namespace {

// A process whose environ cannot be read gives an empty text and so counts as no match. Entries
// are compared whole: "A=1" does not match "A=10".
bool process_with_env(const std::string& entry) {
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = dir.path().filename().string();
        // The calling process is skipped, or an entry in its own environment would keep the wait
        // from ending.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        std::ifstream in(dir.path() / "environ");
        const std::string environ_text((std::istreambuf_iterator<char>(in)), {});
        for (std::size_t at = 0; at < environ_text.size();) {
            std::size_t end = environ_text.find('\0', at);
            if (end == std::string::npos) end = environ_text.size();
            if (environ_text.compare(at, end - at, entry) == 0) return true;
            // Entries are separated by NUL bytes: in "A=1\0B=2\0" the first ends at 3 and the next
            // starts at 4.
            at = end + 1;
        }
    }
    return false;
}

}  // namespace

bool wait_for_processes_with_env(const std::string& key, const std::string& value, std::chrono::milliseconds limit) {
    const std::string entry = key + "=" + value;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_with_env(entry)) {
        // The limit is checked after a scan, so even a limit of zero gets one look.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts without overlap: "aa" occurs twice in "aaaa". `text` must not be empty, because the
// search moves on by its length.
std::size_t occurrences(const std::string& haystack, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size()))
        ++n;
    return n;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
    : streams_(std::make_shared<Streams>()) {
    int out[2], err[2];
    // Close-on-exec leaves the program only the copies that dup2 puts on fds 1 and 2, so a pipe
    // ends when those are closed.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{kestrolane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["NO_COLOR"] = "1";
    // Later layers win: `env` replaces inherited values and can also override NO_COLOR.
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    // These pointers lead into `argv` and `envs`, which must not change from here on. Everything
    // is built before the fork because the child of a threaded process may find the heap locked.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve failed. _exit keeps the child from running the test process's
        // exit handlers and flushing its copied stdio buffers.
        _exit(127);
    }
    // While the parent held a write end, the reader would never meet the end of the pipe.
    close(out[1]);
    close(err[1]);
    streams_->out_fd = out[0];
    streams_->err_fd = err[0];
    reader_ = std::thread([s = streams_] {
        pollfd fds[2] = {{s->out_fd, POLLIN, 0}, {s->err_fd, POLLIN, 0}};
        int open_fds = 2;
        char buf[4096];
        while (open_fds > 0) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                // A hang-up is answered with a read as well, since bytes may still be waiting in
                // the pipe. poll skips a descriptor set to -1.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                    continue;
                }
                std::lock_guard lock(s->mutex);
                (i == 0 ? s->out : s->err).append(buf, static_cast<std::size_t>(n));
            }
        }
        std::lock_guard lock(s->mutex);
        s->drained = true;
        s->drained_cv.notify_all();
    });
}

// A negative status_ means that the child was not reaped, so its pid still belongs to it. The kill
// must come before the join: the reader ends only when the pipes do.
BackgroundRun::~BackgroundRun() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
}

std::string BackgroundRun::out() const {
    std::lock_guard lock(streams_->mutex);
    return streams_->out;
}

std::string BackgroundRun::err() const {
    std::lock_guard lock(streams_->mutex);
    return without_test_waits_warning(streams_->err);
}

bool BackgroundRun::wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(out(), text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that came during the final sleep.
    return occurrences(out(), text) >= count;
}

// A death by signal is reported as 128 plus its number, so SIGKILL gives 137. Once a status was
// returned the child is reaped, and a further call would only run to its limit and return -1.
int BackgroundRun::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // What the process wrote last may still be in the pipes when
            // it is reaped: the output is whole once the reader met their
            // end. A process it left behind may hold them open, so the
            // wait is bounded.
            std::unique_lock lock(streams_->mutex);
            // The wait releases the mutex, which the reader needs to append the rest. The
            // predicate covers a reader that finished earlier.
            streams_->drained_cv.wait_for(lock, std::chrono::seconds(5), [&] { return streams_->drained; });
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace kl::test
