#include "cli/context.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/test_waits_warning.hpp"
#include "docker/runtime.hpp"
#include "output/envelope.hpp"
#include "output/print.hpp"
#include "prompt/prompt.hpp"

namespace kl::cli {

namespace {

// Why the first text on stdout was lost, for the report at the end of the
// run: the stream itself keeps only that a write failed.
int lost_stdout_errno = 0;

class StdoutOutput final : public Output {
public:
    void text(std::string_view text) override {
        // Shown at once, like a line an operator waits on; a failure stays
        // recorded in the stream for the end of the run.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            if (lost_errno_ == 0) lost_stdout_errno = lost_errno_ = errno;
    }
    void confirm_written() override {
        if (lost_errno_ != 0) throw Error(kl::io_error_text(lost_errno_));
        if (std::ferror(stdout)) throw Error("an earlier write failed and its text was lost");
    }
    void envelope(const output::Envelope& envelope, output::OutputFormat format) override {
        output::print_result(envelope, format);
    }

private:
    int lost_errno_ = 0;
};

class StdinInput final : public Input {
public:
    std::string all(std::size_t max_bytes) override {
        std::string text;
        char buf[4096];
        while (text.size() <= max_bytes) {
            const std::size_t room = max_bytes - text.size();
            const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
            const ssize_t n = ::read(STDIN_FILENO, buf, want);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error(std::strerror(errno));
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    // The line as the terminal's answers read it: byte by byte, bounded,
    // a read that fails never passing for an empty line.
    std::string line() override { return prompt::next_stdin_line().value_or(""); }
};

}  // namespace

int first_stdout_write_error() { return lost_stdout_errno; }

Output& stdout_output() {
    static StdoutOutput out;
    return out;
}

Input& stdin_input() {
    static StdinInput in;
    return in;
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool confirm_on_terminal(const std::string& question) {
    // The question goes to stderr and the answer comes from stdin: name the
    // one that is not a terminal.
    if (!::isatty(STDIN_FILENO))
        throw Error("cannot ask for confirmation: standard input is not a terminal (use --force)");
    if (!::isatty(STDERR_FILENO))
        throw Error("cannot ask for confirmation: standard error is not a terminal (use --force)");
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) throw Error("cannot ask for confirmation: standard input closed");
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

Context command_context(Output& out, output::OutputFormat format, roots::Roots roots) {
    return Context{
        .out = out,
        .format = format,
        .roots = std::move(roots),
        .confirm = confirm_on_terminal,
        .api_client = [](const api::Config& config) { return api::ApiClient::create(config); },
        .clock = [] { return kl::time::now(); },
        .docker = docker::open_runtime(),
        .prompt = prompt::terminal_prompt(),
        .waits = kl::process_waits(),
    };
}

Context process_context(output::OutputFormat format) {
    Context ctx = command_context(stdout_output(), format, roots::Roots::from_environment());
    kl::announce_test_waits();
    return ctx;
}

}  // namespace kl::cli
