#pragma once
// Runs a piece of the program in a forked child with its standard streams
// captured or redirected, for code that writes to fd 1/2, installs
// process-wide state or ends the process.

#include <functional>
#include <string>
#include <vector>

namespace kl::test {

enum class Stdout {
    capture,      // a temp file, returned in `out`
    pipe,         // a pipe read by the parent, returned in `out`
    dev_full,     // every write fails with ENOSPC
    broken_pipe,  // a pipe whose read end is closed: writes fail with EPIPE
    closed,       // fd 1 closed
};

struct ChildResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Forks; the child redirects its streams, runs `fn` and exits with its
// result (stdio flushed, no destructors or atexit handlers run).
ChildResult run_in_child(const std::function<int()>& fn, Stdout stdout_kind = Stdout::capture);

// Runs `program` with exactly `argv` (argv[0] included) in such a child.
ChildResult exec_in_child(const std::string& program, const std::vector<std::string>& argv,
                          Stdout stdout_kind = Stdout::capture);

}  // namespace kl::test
