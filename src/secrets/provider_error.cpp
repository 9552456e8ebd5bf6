/*
 * Renders one failure, a kind plus a detail text, as a readable message, a debug form, or an
 * exception that carries the failure as its payload for handlers that need the kind.
 */
#include "secrets/provider_error.hpp"

#include <fmt/core.h>

#include "core/utf8.hpp"

namespace kl::secrets {

std::string SecretProviderError::message() const {
    switch (kind) {
        case Kind::io_error: return fmt::format("io error: {}", detail);
        case Kind::not_implemented: return fmt::format("provider not implemented in v3.0: {}", detail);
        case Kind::input_not_provided: return fmt::format("input not provided: {}", detail);
        case Kind::env_var_missing: return fmt::format("env var missing: {}", detail);
        case Kind::generic_provider_failed: return fmt::format("provider failed: {}", detail);
        case Kind::no_provider_resolved: return fmt::format("no provider resolved secret `{}`", detail);
    }
    return detail;
}

// The detail is quoted once up front; the last kind is written with a named field, the others with
// a bare value.
std::string SecretProviderError::debug_form() const {
    const std::string quoted = kl::debug_quoted(detail);
    switch (kind) {
        case Kind::io_error: return "IoError(" + quoted + ")";
        case Kind::not_implemented: return "NotImplemented(" + quoted + ")";
        case Kind::input_not_provided: return "InputNotProvided(" + quoted + ")";
        case Kind::env_var_missing: return "EnvVarMissing(" + quoted + ")";
        case Kind::generic_provider_failed: return "GenericProviderFailed(" + quoted + ")";
        case Kind::no_provider_resolved: return "NoProviderResolved { secret: " + quoted + " }";
    }
    return quoted;
}

kl::Error SecretProviderError::to_error() const {
    // An I/O failure keeps the system's text as the cause beneath the message: detail "disk full"
    // gives the cause "disk full" under "io error: disk full". The other kinds have no separate
    // cause.
    if (kind == Kind::io_error) return kl::Error::with_payload(detail, *this).context(message());
    return kl::Error::with_payload(message(), *this);
}

}  // namespace kl::secrets
