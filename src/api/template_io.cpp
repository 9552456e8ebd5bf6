/*
 * Turns JSON from template replies into typed values. The two field readers accept several shapes
 * for one value and reduce them to a single C++ form, throwing kl::Error for a shape they cannot
 * use. The other readers leave the mapping to the records layer, one of them after a check of the
 * body's first character. Reading and logging are separate: the readers throw, and the caller
 * passes the error text, its column and the value to the logging function.
 */
#include "api/template_io.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "core/error.hpp"
#include "records/record.hpp"

namespace kl::api {

std::string deserialize_image_field(const JsonValue& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    // The replace handler keeps invalid UTF-8 inside the value from making dump throw its own
    // exception in place of this Error.
    if (!value.is_object())
        throw Error(fmt::format("image: esperado string ou objeto {{base, variants}}, veio {}",
                                value.dump(-1, ' ', false, JsonValue::error_handler_t::replace)));
    std::string base;
    // A `base` that is missing or not a string leaves this empty, so both cases end in the same
    // throw as an empty one.
    if (auto it = value.find("base"); it != value.end() && it->is_string()) base = it->get<std::string>();
    if (base.empty()) throw Error("image multi-variant sem `base`");
    auto variants = value.find("variants");
    if (variants == value.end() || !variants->is_array() || variants->empty()) return base;
    // The first variant is the fallback, and the first one with `default` set to true replaces it.
    // With base "app" and variants tagged "cpu" and "cuda", the second marked default, the result
    // is "app:cuda".
    const JsonValue* chosen = &(*variants)[0];
    for (const auto& v : *variants) {
        if (v.is_object()) {
            auto d = v.find("default");
            if (d != v.end() && d->is_boolean() && d->get<bool>()) {
                chosen = &v;
                break;
            }
        }
    }
    // A chosen entry that is not an object, or has no text `tag`, gives the bare base without a
    // colon.
    if (chosen->is_object()) {
        auto tag = chosen->find("tag");
        if (tag != chosen->end() && tag->is_string()) return fmt::format("{}:{}", base, tag->get<std::string>());
    }
    return base;
}

std::optional<ApiGenerateSpec> deserialize_generate_field(const JsonValue& value) {
    if (value.is_null()) return std::nullopt;
    // False means the same as null, no generation, while true asks for it with the spec's default
    // length.
    if (value.is_boolean()) {
        if (!value.get<bool>()) return std::nullopt;
        return ApiGenerateSpec{};
    }
    if (value.is_object()) {
        ApiGenerateSpec spec;
        auto length = value.find("length");
        // The JSON parser stores non-negative integers as unsigned; the signed branch covers
        // values built in code. A negative, fractional or text length is ignored and the default
        // stays.
        if (length != value.end() && length->is_number_unsigned())
            spec.length.value = length->get<std::uint64_t>();
        else if (length != value.end() && length->is_number_integer() && length->get<std::int64_t>() >= 0)
            spec.length.value = static_cast<std::uint64_t>(length->get<std::int64_t>());
        return spec;
    }
    throw Error("Invalid generate format");
}

ApiTemplate deserialize_api_template_from_value(JsonValue value) {
    return records::read_json_value<ApiTemplate>(value);
}

void json_error_with_context(const std::string& error_message, std::size_t column, const JsonValue& value) {
    client_log->error("JSON parse error at column {}: {}", column, error_message);
    if (!client_log->should_log(spdlog::level::debug)) return;
    std::string text;
    try {
        text = value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    } catch (const std::exception&) {
        // The report goes out without its context.
    }
    // Clamping at 0 avoids unsigned wrap-around: column 30 starts at 0, column 120 at 70. A column
    // far past the text puts begin beyond end, and the context is then empty.
    std::size_t begin = column > 50 ? column - 50 : 0;
    std::size_t end = std::min(text.size(), column + 50);
    // Move both ends back onto character boundaries.
    auto continuation = [&](std::size_t i) {
        // UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a
        // boundary.
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    while (begin > 0 && continuation(begin)) --begin;
    while (end > begin && continuation(end)) --end;
    std::string context = begin < end ? text.substr(begin, end - begin) : std::string();
    client_log->debug("Context: ...{}...", context);
}

ApiInputs read_api_inputs(const JsonValue& value) { return records::read_json_value<ApiInputs>(value); }

std::vector<ApiKeyFile> read_api_key_files(const JsonValue& value) {
    return records::read_json_value<std::vector<ApiKeyFile>>(value);
}

MultipleVersionsResponse read_multiple_versions_response(std::string_view text) {
    return records::read_json<MultipleVersionsResponse>(text);
}

ApiErrorEnvelope read_api_error_envelope(std::string_view text) {
    // Only the object form is an error envelope; an array body is just text.
    auto first = text.find_first_not_of(" \t\r\n");
    // The npos test comes first, so an empty or blank body throws here and is not indexed.
    if (first == std::string_view::npos || text[first] != '{')
        throw Error("invalid type, expected struct ApiErrorEnvelope");
    return records::read_json<ApiErrorEnvelope>(text);
}

}  // namespace kl::api
