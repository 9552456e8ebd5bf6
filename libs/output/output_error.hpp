#pragma once
// The error object of a failure envelope. It is also an error in its own
// right: `into_error` puts it inside a kl::Error, and `find_output_error`
// takes it back out wherever that error travels.

#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "output/error_code.hpp"

namespace kl::output {

struct OutputError {
    ErrorCode code = ErrorCode::Unknown;
    std::string message;
    // Written in sorted key order; consumers must not rely on any order.
    std::map<std::string, std::string> details;
    std::optional<std::string> suggestion;

    // An error object with no details and no suggestion.
    static OutputError make(ErrorCode code, std::string message);

    // Adds (or replaces) one detail; chains.
    OutputError with_detail(std::string key, std::string value) &&;
    OutputError with_detail(std::string key, std::string value) const&;
    // Sets (or replaces) the suggestion; chains.
    OutputError with_suggestion(std::string text) &&;
    OutputError with_suggestion(std::string text) const&;

    // "[E1001] container 'web' does not exist".
    std::string to_string() const;
    // OutputError { code: ContainerNotFound, message: "...", details: {...}, suggestion: None }
    std::string debug_string() const;

    // A kl::Error whose message is the text form and whose payload is this.
    kl::Error into_error() const;

    bool operator==(const OutputError&) const = default;
};

// The OutputError carried inside `err`, if any.
const OutputError* find_output_error(const kl::Error& err);

}  // namespace kl::output
