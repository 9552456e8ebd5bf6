#pragma once
// The program's text forms of a JSON-like value: compact JSON, indented JSON
// and YAML. Every envelope and every record printed as YAML goes through
// `to_yaml_text`, so there is one set of quoting rules in the program.
//
// YAML form: one block-style document without document markers; nested maps
// indented by two spaces, sequences inside a map written at the map's own
// indentation; empty collections as {} and []; true/false/null plain; a
// string plain unless it would read back as another type (then
// single-quoted: '', '~', 'null', 'true', '2.0', '007', '0x1F', ...), unless
// it holds a line break (literal block, |), or unless plain YAML cannot
// carry it (indicators, ": ", " #", edge spaces: single quotes; control
// characters and the like: double quotes with escapes).

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kl::output {

// A generic value built at run time (nlohmann::json keeps its object keys
// sorted) as an ordered value for an envelope: keys come out sorted, while a
// record's own value keeps its declared order.
nlohmann::ordered_json sorted_value(const nlohmann::json& value);

// One line, no spaces between tokens, UTF-8 as is, only the escapes JSON
// requires. Throws kl::Error (invalid UTF-8).
std::string to_json_compact(const nlohmann::ordered_json& value);
// Two-space indentation, ": " after keys, {} for an empty object, no final
// line break. Throws kl::Error (invalid UTF-8).
std::string to_json_pretty(const nlohmann::ordered_json& value);
// The YAML document, ending with one line break. Throws kl::Error when a
// text is not valid UTF-8 or the value holds binary data.
std::string to_yaml_text(const nlohmann::ordered_json& value);

}  // namespace kl::output
