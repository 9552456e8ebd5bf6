#pragma once
// How the `templates` subcommands print: one indented JSON envelope on
// stdout, and the same failure shape for a species that is not there.

#include <string>

#include "core/error.hpp"
#include "output/error_code.hpp"

namespace kl::cli {
struct Context;
}
namespace kl::records {
class YamlValue;
}

namespace kl::cli::templates {

// The success envelope of `command` with `data`, indented, and a line break.
// `data` is the payload record's value (records::to_yaml_value).
void print_success(Context& ctx, const char* command, const records::YamlValue& data);

// Prints the failure (an error envelope of `command` with `code` under
// --json, else "error: {message}" on stderr) and returns the error the
// command then fails with.
kl::Error report_failure(Context& ctx, const char* command, bool json, output::ErrorCode code,
                         const std::string& message);

}  // namespace kl::cli::templates
