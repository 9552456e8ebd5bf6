/*
 * Reads the error body of a failed request, treating a null key like an absent one.
 */
#include "api/replies.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kl::api {

ApiErrorEnvelope read_api_error_envelope(std::string_view text) {
    // With exceptions turned off, bad syntax gives a discarded value, which is not an object and
    // so fails the next check.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object()) throw Error("invalid type, expected struct ApiErrorEnvelope");
    ApiErrorEnvelope out;
    auto take = [&](const char* key, std::optional<std::string>& field) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return;
        if (!it->is_string()) throw Error("invalid type, expected a string");
        field = it->get<std::string>();
    };
    take("error", out.error);
    take("message", out.message);
    return out;
}

}  // namespace kl::api
