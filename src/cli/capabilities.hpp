#pragma once
// The answer to `kestrolane --capabilities`: one compact JSON envelope,
// "capabilities", listing what this client supports. It is a fixed table,
// printed before the command line is parsed.

#include <nlohmann/json_fwd.hpp>

namespace kl::cli {

// The payload: envelope_schema_version, commands, features, storage_drivers,
// output_formats, min_client_version, wizard_engine_version.
nlohmann::ordered_json capabilities_data();

// Prints the envelope on stdout as one line. A failure is reported on stderr
// ("failed to emit capabilities: failed to print envelope: ...") and is not
// an error of the process.
void print_capabilities();

}  // namespace kl::cli
