/*
 * Words system errors and proxy-model errors, and converts the latter to the program's error type.
 */
#include "edgewarden-core/error.hpp"

#include <cstring>

namespace kl::edgewarden {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string CoreError::text() const {
    switch (kind_) {
        case Kind::yaml: return "yaml: " + message_;
        case Kind::rule: return "rule parse: " + message_;
        case Kind::other: break;
    }
    return message_;
}

kl::Error CoreError::into_error() const {
    // Only `other` carries a real inner error, returned with its causes; the rest hold an empty
    // one.
    if (kind_ != Kind::other) return kl::Error(text());
    return inner_;
}

}  // namespace kl::edgewarden
