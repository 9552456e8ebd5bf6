/*
 * Serializes envelopes to stdout as JSON or YAML. print_success and print_error_envelope build an
 * envelope and pass it to print_result, which holds the stdout lock while it serializes and calls
 * write_stdout. write_stdout takes the same lock again, so the mutex has to be recursive. A
 * per-thread flag diverts write_stdout to stderr.
 */
#include "output/print.hpp"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/fault.hpp"
#include "output/text.hpp"

namespace kl::output {

std::recursive_mutex& stdout_mutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {
thread_local bool stdout_aside = false;
}  // namespace

// The earlier flag is saved so guards can nest: the end of an inner guard restores true, and only
// the outermost one restores false.
StdoutToStderr::StdoutToStderr() : previous_(stdout_aside) { stdout_aside = true; }
StdoutToStderr::~StdoutToStderr() { stdout_aside = previous_; }

void write_stdout(std::string_view bytes) {
    if (stdout_aside) {
        kl::write_stderr(bytes);
        return;
    }
    std::lock_guard lock(stdout_mutex());
    // The write below goes straight to descriptor 1, past stdio's buffer, so buffered text must
    // leave first to keep its place.
    if (std::fflush(stdout) != 0) {
        // Saved before clearerr, since a later library call may change errno.
        int err = errno;
        std::clearerr(stdout);
        throw kl::Error(kl::io_error_text(err));
    }
    if (int err = kl::write_all(1, bytes)) throw kl::Error(kl::io_error_text(err));
}

void print_result(const Envelope& envelope, OutputFormat format) {
    std::lock_guard lock(stdout_mutex());
    switch (format) {
        case OutputFormat::human:
            kl::write_stderr("Warning: print_result called with Human format. Use command-specific formatting.\n");
            return;
        case OutputFormat::json: {
            std::string text = envelope.to_json();
            text += '\n';
            write_stdout(text);
            return;
        }
        case OutputFormat::yaml:
            write_stdout(envelope.to_yaml());
            return;
    }
}

void print_success(std::string command, nlohmann::ordered_json data, OutputFormat format) {
    Envelope e = Envelope::success(std::move(command), std::move(data));
    try {
        print_result(e, format);
    } catch (const kl::Error& err) {
        // Only kl::Error gets the prefix; other exception types pass through unchanged.
        throw kl::Error("failed to print envelope: " + err.message());
    }
}

void print_error_envelope(std::string command, OutputError error, OutputFormat format) {
    Envelope e = Envelope::error(std::move(command), std::move(error));
    try {
        print_result(e, format);
    } catch (const kl::Error& err) {
        throw kl::Error("failed to print error envelope: " + err.message());
    }
}

// The flag overrides `format`, even yaml.
OutputFormat resolve_output_format(bool json_flag, OutputFormat format, std::string_view command) {
    if (!json_flag) return format;
    std::string line = "warn: --json is deprecated, use -o json instead. Will be removed in v2.36 (command: `";
    line += command;
    line += "`)\n";
    kl::write_stderr(line);
    return OutputFormat::json;
}

}  // namespace kl::output
