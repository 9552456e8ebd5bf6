#pragma once
// How envelopes reach the terminal. stdout carries envelopes and nothing else
// from this layer; warnings go to stderr; no colours, no glyphs. Every write
// of an envelope holds the process-wide stdout lock from before
// serialization until after the write, so envelopes never interleave.

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "output/envelope.hpp"
#include "output/format.hpp"

namespace kl::output {

// The process-wide stdout lock. Re-entrant: a caller inside a larger locked
// write may print an envelope without blocking itself.
std::recursive_mutex& stdout_mutex();

// Writes `bytes` to stdout under the lock (text buffered by stdio goes
// first). Throws kl::Error with the I/O error's text.
void write_stdout(std::string_view bytes);

// While one lives on a thread, write_stdout on that thread writes to stderr:
// a run nested in a command with machine output speaks to a person, and
// stdout must keep only the command's envelope or frames.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    bool previous_;
};

// json: one compact line and "\n"; yaml: the document as is; human: only a
// warning on stderr. Throws kl::Error with the writer's or the I/O error's
// text; nothing reaches stdout when serialization fails.
void print_result(const Envelope& envelope, OutputFormat format);

// Envelope::success + print_result. Throws kl::Error
// "failed to print envelope: <I/O error>".
void print_success(std::string command, nlohmann::ordered_json data, OutputFormat format);

// Envelope::error + print_result. Throws kl::Error
// "failed to print error envelope: <I/O error>".
void print_error_envelope(std::string command, OutputError error, OutputFormat format);

}  // namespace kl::output
