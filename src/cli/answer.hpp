#pragma once
// What a command hands back to the dispatcher: its payload, which becomes the
// envelope's data in the machine formats, and the renderer of its human
// text. The dispatcher prints one or the other (cli/dispatch.cpp); commands
// never print envelopes themselves and never touch the JSON library to do it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "output/format.hpp"
#include "records/yaml_value.hpp"

namespace kl {
class Error;
}
namespace kl::output {
class Envelope;
struct OutputError;
}  // namespace kl::output

namespace kl::cli {

struct Answer {
    // The envelope's command ("config.status"); empty for an answer that is
    // human text in every output format.
    std::string command;
    // The payload record as written into the envelope (records::to_yaml_value).
    std::optional<records::YamlValue> data;
    // Or the payload as compact JSON text (records::to_json_value, then
    // the envelope's writer), for a payload too large to hold as a value:
    // the json format prints it as it stands.
    std::shared_ptr<const std::string> data_json;
    // The human text; only called when that is what gets printed.
    std::function<std::string()> human;
    // The exit status of this successful run.
    int status = 0;
    // A text that could not be written all fails the run with the write's
    // error (the system's words): the text is the command's document (a
    // plan printed in every format), or its status speaks of it (drift found
    // in the report, or none). Otherwise lost text is an internal fault when
    // the process ends (startup.hpp, finish_stdout).
    bool unwritten_text_fails = false;
    // A failure reported as an answer: the machine formats print the error
    // envelope `command` with this error object (and `data` beside it when
    // set: a failure that still tells what happened).
    std::shared_ptr<const output::OutputError> error;
    // Raised once the answer is printed: a run that shows its envelope or
    // text and still ends as a failure.
    std::shared_ptr<const kl::Error> then_fail;
    // The envelope's format whatever the global option says (a document that
    // is always JSON); human text is then never printed.
    std::optional<output::OutputFormat> format;
    // The envelope as the commands that print their own print it: JSON
    // indented by two spaces and a line break (YAML as ever).
    bool indented = false;
    // The envelope in every format: a command with no human text of its own
    // shows in the human format what print_result prints for it, its warning
    // on stderr and nothing on stdout; `human` is never called.
    bool envelope_only = false;
    // Text for stderr shown with the answer, in every format (warnings,
    // notes, the error line of a failure told by its status), in order.
    struct Aside {
        std::string text;
        // Shown once this many bytes of the stdout text are out: 0 before
        // it, past its end (npos) after it.
        std::size_t at = 0;
    };
    std::vector<Aside> err;
    // The error raised when the envelope cannot be written, over the
    // writer's or the write's error, in place of `unprintable_context`.
    std::string unprintable;
    // Otherwise what is said before the write's own error when the envelope
    // cannot be written: "" passes that error on as it is.
    std::string unprintable_context = "failed to print envelope: ";

    // `text` on stderr before the answer's stdout text (the default) or once
    // `at` bytes of it are out; an empty text adds nothing.
    Answer& on_stderr(std::string text, std::size_t at = 0);

    // Human text whatever the output format says.
    static Answer text(std::string text, int status = 0);
    // The envelope `command` with `data` in json and yaml, `human()` otherwise.
    static Answer payload(std::string command, records::YamlValue data, std::function<std::string()> human);
    // The envelope `command` with `data`, in the human format too (see
    // `envelope_only`).
    static Answer envelope(std::string command, records::YamlValue data);
    // Nothing more to print: the command showed what it had as it went.
    static Answer shown(int status = 0);
    // The error envelope `command` with `error` in json and yaml, `human()`
    // otherwise; with `then_fail` the run then fails with that error.
    static Answer failure(std::string command, output::OutputError error, std::function<std::string()> human,
                          std::shared_ptr<const kl::Error> then_fail = nullptr);
    // The error envelope `command` for the failure `e` in json and yaml
    // (code: its own output error code, else InternalError; message: `e` with
    // its causes joined by ": "), then the run fails with `e` in every format.
    static Answer failure(std::string command, const kl::Error& e);
    // What a run showed before it failed with `e`: `out` on stdout and `err`
    // on stderr before it, in every format; then the run fails with `e`.
    static Answer failed_after(std::string out, std::string err, const kl::Error& e);
    // A document shown as it stands in every format (a command whose JSON
    // is not an envelope): indented by two spaces, then a line break; bytes
    // that are not UTF-8 are replaced.
    static Answer json(const nlohmann::ordered_json& doc, int status = 0);
    static Answer json(const nlohmann::json& doc, int status = 0);
};

// The envelope of an answer that has a command: its error envelope when it
// has an error, else its success envelope (a record's value keeps its
// declared key order); not yet timestamped.
output::Envelope answer_envelope(const Answer& answer);

}  // namespace kl::cli
