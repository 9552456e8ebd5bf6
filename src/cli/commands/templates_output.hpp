#pragma once
// How the `templates` subcommands print: one indented JSON envelope on
// stdout, and the same failure shape for a species that is not there.

#include <functional>
#include <string>

#include "output/error_code.hpp"

namespace kl::records {
class YamlValue;
}

namespace kl::cli {
struct Answer;
}

namespace kl::cli::templates {

// The success envelope of `command` with `data` (the payload record's value,
// records::to_yaml_value) indented with a line break under --json, else the
// text of `human`.
Answer success_answer(const char* command, bool json, const records::YamlValue& data,
                      std::function<std::string()> human);

// The failure: an error envelope of `command` with `code` under --json,
// else "error: {message}" on stderr; either way the run then fails with
// `message`.
Answer failure_answer(const char* command, bool json, output::ErrorCode code, const std::string& message);

}  // namespace kl::cli::templates
