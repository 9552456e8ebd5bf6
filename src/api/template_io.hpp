#pragma once
// Readers of the template replies and of the records inside them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/template.hpp"

namespace kl::api {

// Reads the `template` value of a reply in the current format. Throws
// kl::Error with the reader's message (positions are 0: a parsed value has
// none).
ApiTemplate deserialize_api_template_from_value(JsonValue value);

// Logs a failed template read: the error at level error, and at level debug
// the compact JSON of the template from 50 bytes before the error's column
// to 50 after it. Templates can hold default passwords, so their text never
// goes to the log above debug.
void json_error_with_context(const std::string& error_message, std::size_t column, const JsonValue& value);

// The `image` reader: null -> "", text as is, {base, variants} -> "base:tag".
std::string deserialize_image_field(const JsonValue& value);
// The `generate` reader: absent, or a length.
std::optional<ApiGenerateSpec> deserialize_generate_field(const JsonValue& value);

ApiInputs read_api_inputs(const JsonValue& value);
std::vector<ApiKeyFile> read_api_key_files(const JsonValue& value);

// Whole reply bodies (JSON text, positions in the errors).
MultipleVersionsResponse read_multiple_versions_response(std::string_view text);
ApiErrorEnvelope read_api_error_envelope(std::string_view text);

}  // namespace kl::api
