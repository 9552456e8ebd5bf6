#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"

extern char** environ;

namespace kl {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    void open() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw Error(fmt::format("pipe: {}", std::strerror(errno)));
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

std::vector<std::string> build_env(const ProcessSpec& spec) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto name = kv.substr(0, kv.find('='));
        bool drop = spec.env.count(std::string(name)) > 0;
        for (const auto& r : spec.env_remove) drop = drop || r == name;
        if (!drop) out.emplace_back(kv);
    }
    for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
    return out;
}

// The file `program` names, as the system's own search would start it: a
// name with a "/" as it stands, any other the first executable regular file
// of that name on the search path. `error`, when nothing is found, is what
// the system would answer: a file that exists but cannot be executed is
// "Permission denied", none at all "No such file or directory".
std::optional<std::string> resolve_program(const std::string& program, int* error = nullptr) {
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return program;
        if (error) *error = errno;
        return std::nullopt;
    }
    int found_but_not_runnable = 0;
    const char* path = std::getenv("PATH");
    std::string_view p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = p.find(':');
        std::string dir(p.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string cand = dir;
        cand += '/';
        cand += program;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
            found_but_not_runnable = EACCES;
        }
        if (colon == std::string_view::npos) break;
        p.remove_prefix(colon + 1);
    }
    if (error) *error = found_but_not_runnable ? found_but_not_runnable : ENOENT;
    return std::nullopt;
}

// A start that failed, in the system's own words ("Permission denied", "No
// such file or directory"): each caller says what it was starting.
Error start_failure(int error) {
    return Error::with_payload(std::strerror(error), std::error_code(error, std::generic_category()));
}

}  // namespace

bool program_exists(const std::string& program) { return resolve_program(program).has_value(); }

ProcessResult run_process(const ProcessSpec& spec) {
    if (spec.argv.empty()) throw Error("cannot run a process with an empty argument list");
    int not_started = 0;
    auto exe = resolve_program(spec.argv[0], &not_started);
    if (!exe) throw start_failure(not_started);

    Pipe in, out, err;
    bool feed = spec.stdin_bytes.has_value();
    if (feed) in.open();
    const bool to_fd = spec.stdout_fd.has_value();
    if (spec.capture_stdout && !to_fd) out.open();
    if (spec.capture_stderr) err.open();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed) {
        posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    } else if (!spec.inherit_stdin) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (to_fd) {
        posix_spawn_file_actions_adddup2(&fa, *spec.stdout_fd, 1);
    } else if (spec.capture_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    }
    if (spec.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    // Through a copy above the standard ones: a dup2 onto the descriptor's
    // own number would leave it closing on exec.
    int passed = -1;
    if (spec.pass_fd) {
        passed = ::fcntl(*spec.pass_fd, F_DUPFD_CLOEXEC, 10);
        if (passed < 0) {
            posix_spawn_file_actions_destroy(&fa);
            throw Error(fmt::format("cannot hand descriptor {} to {}: {}", *spec.pass_fd, spec.argv[0],
                                    std::strerror(errno)));
        }
        posix_spawn_file_actions_adddup2(&fa, passed, kPassedFd);
    }
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets default signal dispositions (we ignore SIGPIPE ourselves)
    // and its own process group so a time-out can stop everything it started.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (spec.timeout) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env = build_env(spec);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (passed >= 0) ::close(passed);
    if (rc != 0) throw start_failure(rc);

    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    ProcessResult result;
    std::string_view pending = feed ? std::string_view(*spec.stdin_bytes) : std::string_view();
    if (feed && pending.empty()) in.close_end(1);
    if (feed) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (spec.timeout) deadline = std::chrono::steady_clock::now() + *spec.timeout;
    int lost_errno = 0;  // why the output could not be collected
    bool outgrown = false;  // an output went past max_output_bytes
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        std::vector<pollfd> fds;
        if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
        if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
        if (in.fd[1] >= 0) fds.push_back({in.fd[1], POLLOUT, 0});
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The output can no longer be collected: the child is not left
            // writing into pipes no one reads.
            lost_errno = errno;
            ::kill(spec.timeout ? -pid : pid, SIGKILL);
            break;
        }
        for (auto& p : fds) {
            if (outgrown) break;
            if (!p.revents) continue;
            if (p.fd == in.fd[1]) {
                if (p.revents & (POLLERR | POLLHUP)) {
                    in.close_end(1);
                    continue;
                }
                ssize_t w = ::write(p.fd, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.close_end(1);
                continue;
            }
            ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r > 0) {
                std::string& collected = p.fd == out.fd[0] ? result.out : result.err;
                if (spec.max_output_bytes && static_cast<std::size_t>(r) > *spec.max_output_bytes - collected.size()) {
                    outgrown = true;
                    break;
                }
                collected.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A read that failed is no end of the output: what was
                // collected is not all the child wrote.
                if (r < 0 && lost_errno == 0) lost_errno = errno;
                if (p.fd == out.fd[0]) out.close_end(0); else err.close_end(0);
            }
        }
        if (outgrown) {
            // The child is not left writing into pipes no one reads, nor
            // anything it started when it has a process group of its own.
            ::kill(spec.timeout ? -pid : pid, SIGKILL);
            break;
        }
    }

    int status = 0;
    if (deadline && !result.timed_out) {
        // Streams are closed (or were never captured); the child may still run.
        while (true) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= *deadline) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            ::usleep(2000);
        }
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    }
    if (result.timed_out) result.exit_code = -1;
    if (outgrown)
        throw Error::with_payload(fmt::format("the output of {} is larger than the {} it may hold; it was cut there",
                                              spec.argv[0], size_text(*spec.max_output_bytes)),
                                  OutputTooLarge{*spec.max_output_bytes});
    if (lost_errno != 0 && !result.timed_out)
        throw Error::with_payload(
            fmt::format("failed to read the output of {}: {}", spec.argv[0], std::strerror(lost_errno)),
            std::error_code(lost_errno, std::generic_category()));
    return result;
}

}  // namespace kl
