#pragma once
// Errors of the proxy model: a document the YAML reader refused, a rule that
// does not parse, or any other failure of the program's own kind.

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace kl::edgewarden {

// "{strerror} (os error {n})": how the proxy libraries show a system error.
std::string os_error_text(int err);

class CoreError {
public:
    enum class Kind : std::uint8_t { yaml, rule, other };

    static CoreError yaml(std::string reader_message) { return {Kind::yaml, std::move(reader_message)}; }
    static CoreError rule(std::string message) { return {Kind::rule, std::move(message)}; }
    static CoreError other(kl::Error inner) { return {Kind::other, inner.message(), std::move(inner)}; }

    Kind kind() const { return kind_; }
    // "yaml: {}", "rule parse: {}", or the inner error's own message.
    std::string text() const;
    // The error as the program's chained error: this text first, then the
    // inner error's causes.
    kl::Error into_error() const;

private:
    CoreError(Kind kind, std::string message, kl::Error inner = kl::Error(""))
        : kind_(kind), message_(std::move(message)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string message_;
    kl::Error inner_;
};

}  // namespace kl::edgewarden
