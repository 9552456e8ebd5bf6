#pragma once
// What a command hands back to the dispatcher: its payload, which becomes the
// envelope's data in the machine formats, and the renderer of its human
// text. The dispatcher prints one or the other (cli/dispatch.cpp); commands
// never print envelopes themselves and never touch the JSON library to do it.

#include <functional>
#include <optional>
#include <string>

#include "records/yaml_value.hpp"

namespace kl::output {
class Envelope;
}

namespace kl::cli {

struct Answer {
    // The envelope's command ("config.status"); empty for an answer that is
    // human text in every output format.
    std::string command;
    // The payload record as written into the envelope (records::to_yaml_value).
    std::optional<records::YamlValue> data;
    // The human text; only called when that is what gets printed.
    std::function<std::string()> human;
    // The exit status of this successful run.
    int status = 0;

    // Human text whatever the output format says.
    static Answer text(std::string text, int status = 0);
    // The envelope `command` with `data` in json and yaml, `human()` otherwise.
    static Answer payload(std::string command, records::YamlValue data, std::function<std::string()> human);
    // Nothing more to print: the command showed what it had as it went.
    static Answer shown(int status = 0);
};

// The success envelope `command` whose data is `data` (a record's value keeps
// its declared key order), timestamped now. Commands that print their own
// envelope build it here instead of touching the JSON library.
output::Envelope success_envelope(std::string command, const records::YamlValue& data);

}  // namespace kl::cli
