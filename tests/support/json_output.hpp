#pragma once
// Reading what a command printed in a machine format.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/process.hpp"

namespace kl::test {

// Every line of a JSON Lines output, in order. A last line without its line
// feed fails the calling test; a line that is not JSON throws.
std::vector<nlohmann::ordered_json> json_lines(const std::string& out);

// What a machine-format output ends with: the whole output when it is one
// JSON document (compact or indented), else its last JSON line. An output
// with neither fails the calling test and gives null.
nlohmann::ordered_json last_json_document(const std::string& out);

// The one JSON document a run in a machine format printed on stdout. When
// stdout is not one, the calling test fails showing stdout and stderr (where
// a failure that left no envelope says what it was), and null is returned.
nlohmann::json machine_envelope(const kl::ProcessResult& run);

// Whether a deploy record (deploy.json as read) lists the side effect of
// this kind on this id.
bool has_side_effect(const nlohmann::json& record, const std::string& kind, const std::string& id);

}  // namespace kl::test
