#pragma once
// The one error type of the reference language.

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace kl::eval {

enum class EvalErrorKind {
    UnknownNamespacePath,
    UnknownFunction,
    ArityMismatch,
    TypeMismatch,
    ProviderReadAtEvalTime,
    MissingContextKey,
    MalformedTemplate,
    ParseFailed,
};

struct EvalError {
    EvalError() = default;
    explicit EvalError(EvalErrorKind k) : kind(k) {}

    EvalErrorKind kind = EvalErrorKind::MalformedTemplate;
    std::string ns;        // UnknownNamespacePath
    std::string path;      // UnknownNamespacePath: segments joined with dots
    std::string name;      // UnknownFunction, ArityMismatch
    std::size_t expected_count = 0;  // ArityMismatch
    std::size_t got_count = 0;       // ArityMismatch
    std::string expected;  // TypeMismatch
    std::string got;       // TypeMismatch
    std::string key;       // MissingContextKey
    std::string detail;    // MalformedTemplate, ParseFailed

    static EvalError unknown_namespace_path(std::string ns, std::string path);
    static EvalError unknown_function(std::string name);
    static EvalError arity_mismatch(std::string name, std::size_t expected, std::size_t got);
    static EvalError type_mismatch(std::string expected, std::string got);
    static EvalError provider_read_at_eval_time();
    static EvalError missing_context_key(std::string key);
    static EvalError malformed_template(std::string message);
    static EvalError parse_failed(std::string message);

    // The display form that callers embed in their own messages.
    std::string message() const;
    // Variant and members, for diagnostics.
    std::string debug_form() const;
    // As the program's error, carrying this value as its payload.
    kl::Error to_error() const;
};

}  // namespace kl::eval
