#pragma once
// The one way the program runs another program: an argv vector (never a shell
// string built from data), stdin closed, fed from bytes or inherited, stdout
// and stderr captured or inherited, an optional time limit and extra
// environment variables.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// What a captured output may hold by default: as much as an Engine API
// reply, far above what any program this one runs prints.
inline constexpr std::size_t kHeldOutputBound = std::size_t{64} << 20;

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    // Bytes written to the child's stdin from a separate thread of control
    // (poll loop); nullopt closes stdin (reads /dev/null) unless inherit_stdin.
    std::optional<std::string> stdin_bytes;
    bool inherit_stdin = false;
    bool capture_stdout = true;  // false: the child writes to our stdout
    bool capture_stderr = true;  // false: the child writes to our stderr
    // Variables added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> env;
    // Variables removed from the inherited environment.
    std::vector<std::string> env_remove;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> cwd;
    // When set, the child's stdout is this open descriptor (a file the
    // caller created) and capture_stdout is ignored; the caller keeps it.
    std::optional<int> stdout_fd;
    // An open descriptor the child gets as its descriptor kPassedFd (a lock
    // it runs under); the caller keeps its own.
    std::optional<int> pass_fd;
    // The most each captured output may hold. A child that writes more is
    // killed there and run_process throws (see OutputTooLarge): what was
    // collected is not all it wrote, and is never handed on as if it were.
    // Every captured output is held to kHeldOutputBound unless the caller
    // says otherwise: a program that never stops writing must not take the
    // host's memory with it.
    std::optional<std::size_t> max_output_bytes = kHeldOutputBound;
};

// The payload of run_process's error for an output past
// ProcessSpec::max_output_bytes: the bound it went past.
struct OutputTooLarge {
    std::size_t bound = 0;
};

// The descriptor number a child finds ProcessSpec::pass_fd under.
inline constexpr int kPassedFd = 3;

struct ProcessResult {
    int exit_code = -1;        // -1 when killed by a signal
    int signal = 0;            // the terminating signal, 0 when it exited
    bool timed_out = false;    // killed because the time limit ran out
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs the process to completion. Throws kl::Error only when it cannot be
// started (no such program, one that cannot be executed, fork failure): the
// system's own words ("No such file or directory", "Permission denied"),
// the caller's context naming what was started; or when its output cannot
// be read (once the child has ended). Either carries the system error as
// its std::error_code payload; a non-zero exit is a result. An output past
// max_output_bytes throws "the output of {argv[0]} is larger than the {size}
// it may hold; it was cut there" with an OutputTooLarge payload, once the
// child, killed, has ended.
ProcessResult run_process(const ProcessSpec& spec);

// Whether `program` resolves to an executable (absolute/relative path or PATH).
bool program_exists(const std::string& program);

}  // namespace kl
