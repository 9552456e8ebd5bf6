#pragma once
// Small reply records of the template requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::api {

// The error body of a failed raw-template request.
struct ApiErrorEnvelope {
    std::optional<std::string> error;
    std::optional<std::string> message;
};

// Reads an ApiErrorEnvelope from a whole reply body; throws kl::Error.
ApiErrorEnvelope read_api_error_envelope(std::string_view text);

}  // namespace kl::api
