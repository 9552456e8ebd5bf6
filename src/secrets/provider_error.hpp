#pragma once
// Why a declared secret got no value from one of its providers. The deploy's
// secret resolution raises it with the context "failed to resolve secret
// `<name>`"; the generator raises its provider-failure kind.

#include <string>

#include "core/error.hpp"

namespace kl::secrets {

struct SecretProviderError {
    enum class Kind {
        io_error,                 // "io error: {}", the I/O error as its cause
        not_implemented,          // "provider not implemented in v3.0: {}" (the scheme)
        input_not_provided,       // "input not provided: {}" (the input)
        env_var_missing,          // "env var missing: {}" (the variable)
        generic_provider_failed,  // "provider failed: {}" (the failure)
        no_provider_resolved,     // "no provider resolved secret `{}`" (the secret)
    };

    Kind kind = Kind::no_provider_resolved;
    std::string detail;

    // The display text of the kind, `detail` in its placeholder.
    std::string message() const;
    // The kind and its field: NotImplemented("vault"),
    // NoProviderResolved { secret: "db_password" }.
    std::string debug_form() const;
    // As the program's error carrying this value; an I/O error adds its own
    // text as the cause, so a chain reads "io error: X: X".
    kl::Error to_error() const;
};

}  // namespace kl::secrets
