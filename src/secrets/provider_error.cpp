#include "secrets/provider_error.hpp"

#include <fmt/format.h>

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

kl::Error SecretProviderError::to_error() const {
    if (kind == Kind::io_error) return kl::Error::with_payload(detail, *this).context(message());
    return kl::Error::with_payload(message(), *this);
}

}  // namespace kl::secrets
