#pragma once
// Conversion of the server's older template reply (built around `taxonomy`,
// `template` and `defaults`) into the current `ApiTemplate` shape.

#include <vector>

#include "api/template.hpp"

namespace kl::api {

// Throws kl::Error "Template JSON is not an object" for any other value;
// every other shape problem is tolerated (wrong types count as missing).
ApiTemplate convert_old_format_template(const JsonValue& value);

// Ports from an array of "host:container[/proto]" strings and
// {internal, external, protocol} objects; unusable values are skipped, and a
// port number outside 1..65535 is skipped with a warning.
std::vector<ApiPort> port_spec_from_json(const JsonValue& array);

// Volumes from an array of objects; other values are skipped.
std::vector<ApiVolume> volume_spec_from_json(const JsonValue& array);

// The text with its first character upper-cased by the Unicode mapping
// (which may give several characters), the rest unchanged.
std::string capitalize_first(const std::string& text);

}  // namespace kl::api
