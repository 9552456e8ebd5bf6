#pragma once
// The process entry: what happens between the kernel handing over argv and a
// command running, and how the outcome becomes the exit status.
//
//   0    success, --capabilities, help and version
//   1    an error reached the entry (the "Error: ..." report on stderr), or
//        stdout's reader went away before the output was written
//   2    any other command-line error (the parser's message on stderr)
//   101  an internal fault (logging cannot be installed, stderr unwritable,
//        a successful command's text lost on stdout)

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cli/capabilities.hpp"
#include "core/error.hpp"

namespace kl::startup {

// Reopens any closed standard descriptor on /dev/null and ignores SIGPIPE, so a write to
// a closed pipe fails with an error instead of ending the process.
void prepare_process();

// Whether any element, the program name included, is exactly
// "--capabilities" (a whole-element, case-sensitive match).
bool asks_for_capabilities(const std::vector<std::string>& args);

// Logging to stderr at info, or debug with `verbose`; colour unless NO_COLOR
// says otherwise. A failure is an internal fault.
void install_logging(bool verbose);

// Writes the "Error: ..." report of `err` to stderr; returns 1.
int report_error(const kl::Error& err);

// Whether stdout is a pipe or socket whose reader has gone away.
bool stdout_reader_gone();

// Flushes what commands left in stdout's buffer. Text lost to a failed write
// (now or earlier) means the command has not succeeded: when stdout's reader
// has gone (`kestrolane list | true`) the run ends with status 1 and
// "Error: standard output was closed before everything was written" on
// stderr, the same for every command; any other lost text turns a
// successful `status` into an internal fault ("failed printing to stdout:
// ..."). Any other status is kept as the command set it.
int finish_stdout(int status);

// Reports a failure that reached the entry (status 1): the closed-stdout
// report above when stdout's reader has gone, else report_error.
int finish_failure(const kl::Error& err);

// The entry after prepare_process: the capabilities check on the raw
// arguments before anything else, then `parse` (returns an outcome with an
// optional `cli` and the `exit_status` to use without one), logging, and
// `dispatch` (returns the exit status; throws to fail). Whatever is thrown
// after the capabilities check is reported, status 1.
template <class Parse, class Dispatch>
int run(const std::vector<std::string>& args, Parse&& parse, Dispatch&& dispatch) {
    if (asks_for_capabilities(args)) {
        kl::cli::print_capabilities();
        return 0;
    }
    try {
        auto outcome = parse(args);
        if (!outcome.cli) return outcome.exit_status;
        install_logging(outcome.cli->verbose);
        return finish_stdout(dispatch(std::move(*outcome.cli)));
    } catch (...) {
        return finish_failure(kl::to_error(std::current_exception()));
    }
}

}  // namespace kl::startup
