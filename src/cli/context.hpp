#pragma once
// What every command is handed besides its arguments: where its text and
// envelopes go and in which format, the host roots, how to ask the operator,
// how to reach the server, and the clock. The dispatcher builds one per run
// (process_context); tests build their own around temporary roots and
// captured output.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/waits.hpp"
#include "output/format.hpp"
#include "roots/roots.hpp"

namespace kl::output {
class Envelope;
}
namespace kl::docker {
class Runtime;
}
namespace kl::prompt {
class Prompt;
}
namespace kl::api {
class ApiClient;
struct Config;
}  // namespace kl::api

namespace kl::cli {

// Where a command's output goes.
class Output {
public:
    virtual ~Output() = default;
    // Human text, as the command produces it.
    virtual void text(std::string_view text) = 0;
    // One answer as print_result prints it in `format`: json or yaml on
    // stdout; in the human format only its warning on stderr. Throws
    // kl::Error with the writer's or the I/O error's text.
    virtual void envelope(const output::Envelope& envelope, output::OutputFormat format) = 0;
    // Throws kl::Error with the I/O error's text when some of the text given
    // so far has not been written.
    virtual void confirm_written() {}
};

// The process's stdout. Text goes through the C stream like any other print,
// so a write that fails turns a successful run into an internal fault when
// the process ends (startup.hpp, finish_stdout); envelopes are written whole
// under the stdout lock and their failure is the command's error.
Output& stdout_output();

// The error of the first write through stdout_output() that failed, 0 when
// none did.
int first_stdout_write_error();

// Where a command reads what is piped to it (a value, a password on a line).
class Input {
public:
    virtual ~Input() = default;
    // Everything up to the end of input, but never more than one byte past
    // `max_bytes`: a caller that gets more than `max_bytes` knows the input
    // goes beyond its limit without having held all of it. Throws kl::Error
    // with the I/O error's text.
    virtual std::string all(std::size_t max_bytes) = 0;
    // One line without its line break; empty at the end of input. Throws
    // kl::Error with the I/O error's text when it cannot be read, and
    // "input line longer than 1048576 bytes" past that bound.
    virtual std::string line() = 0;
};

// The process's stdin.
Input& stdin_input();

// Asks a yes/no question whose default is no; throws kl::Error when it cannot
// ask (no terminal, input closed).
using Confirm = std::function<bool(const std::string& question)>;
// The question on stderr with " [y/N] ", the answer from stdin; only a
// terminal on both is asked.
bool confirm_on_terminal(const std::string& question);

// Writes `text` to the process's stderr as it stands.
void write_stderr(std::string_view text);

// Builds the server API client from the loaded configuration.
using ApiClientFactory = std::function<api::ApiClient(const api::Config& config)>;

struct Context {
    Output& out;
    // The global output format (commands with an output option of their own
    // read it from their record).
    output::OutputFormat format = output::OutputFormat::human;
    roots::Roots roots;
    Confirm confirm;
    ApiClientFactory api_client;
    std::function<kl::time::Timestamp()> clock;
    // The Docker runtime of this run; the real one pings the engine at its
    // first call only, so a command that never asks Docker never waits.
    std::shared_ptr<docker::Runtime> docker;
    // Questions to the operator (the terminal in a real run); a command that
    // asks nothing never touches it.
    std::shared_ptr<prompt::Prompt> prompt;
    // Human lines meant for stderr (warnings, progress in machine formats).
    std::function<void(std::string_view)> err = write_stderr;
    // What is piped to the command.
    Input& in = stdin_input();
    // How long the run pauses while it waits on a container (the judgement
    // of a replacement, the readiness looks, the settling after a restart).
    kl::Waits waits;
};

// A context writing to `out` with the given format and roots, and the real
// prompt, API client, clock, Docker runtime and waits (process_waits).
Context command_context(Output& out, output::OutputFormat format, roots::Roots roots);

// The context of a real run: stdout and the roots of the environment, read now.
Context process_context(output::OutputFormat format);

}  // namespace kl::cli
