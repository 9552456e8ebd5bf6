/*
 * Builds the reference language's error values and renders them as text. Each factory sets a kind
 * and the members belonging to it, leaving the others at their defaults. message() and
 * debug_form() switch on that kind and read the same members, so a new kind needs a factory and a
 * case in both. to_error() wraps the value for code that handles kl::Error.
 */
#include "eval/error.hpp"

#include "eval/text.hpp"

namespace kl::eval {

// `path` comes without the namespace, which message() puts in front: "input" and "db" read as
// "unknown namespace path: input.db".
EvalError EvalError::unknown_namespace_path(std::string ns, std::string path) {
    EvalError e{EvalErrorKind::UnknownNamespacePath};
    e.ns = std::move(ns);
    e.path = std::move(path);
    return e;
}

EvalError EvalError::unknown_function(std::string name) {
    EvalError e{EvalErrorKind::UnknownFunction};
    e.name = std::move(name);
    return e;
}

// Both counts have the same type, so swapping them compiles and merely gives a wrong message;
// expected comes first.
EvalError EvalError::arity_mismatch(std::string name, std::size_t expected, std::size_t got) {
    EvalError e{EvalErrorKind::ArityMismatch};
    e.name = std::move(name);
    e.expected_count = expected;
    e.got_count = got;
    return e;
}

// Both texts are free phrases, not just type names: the builtins also report size and range limits
// this way, such as "a result of at most ..." against "... bytes".
EvalError EvalError::type_mismatch(std::string expected, std::string got) {
    EvalError e{EvalErrorKind::TypeMismatch};
    e.expected = std::move(expected);
    e.got = std::move(got);
    return e;
}

EvalError EvalError::provider_read_at_eval_time() { return EvalError{EvalErrorKind::ProviderReadAtEvalTime}; }

EvalError EvalError::missing_context_key(std::string key) {
    EvalError e{EvalErrorKind::MissingContextKey};
    e.key = std::move(key);
    return e;
}

EvalError EvalError::malformed_template(std::string message) {
    EvalError e{EvalErrorKind::MalformedTemplate};
    e.detail = std::move(message);
    return e;
}

// Shares `detail` with malformed_template, so kind alone tells the two apart.
EvalError EvalError::parse_failed(std::string message) {
    EvalError e{EvalErrorKind::ParseFailed};
    e.detail = std::move(message);
    return e;
}

std::string EvalError::message() const {
    // Without a default case, compilers can warn when a new kind is not handled; the return after
    // the switch covers a value outside the enumerators.
    switch (kind) {
        case EvalErrorKind::UnknownNamespacePath:
            return "unknown namespace path: " + ns + "." + path;
        case EvalErrorKind::UnknownFunction:
            return "unknown function: " + name;
        case EvalErrorKind::ArityMismatch:
            return "function `" + name + "` expected " + std::to_string(expected_count) + " args, got " +
                   std::to_string(got_count);
        case EvalErrorKind::TypeMismatch:
            return "type mismatch: expected " + expected + ", got " + got;
        case EvalErrorKind::ProviderReadAtEvalTime:
            return "provider reads must be resolved before eval (got ProviderRead in tree)";
        case EvalErrorKind::MissingContextKey:
            return "missing context key: " + key;
        case EvalErrorKind::MalformedTemplate:
            return "malformed template: " + detail;
        case EvalErrorKind::ParseFailed:
            return "parse failed: " + detail;
    }
    return "evaluation failed";
}

std::string EvalError::debug_form() const {
    switch (kind) {
        case EvalErrorKind::UnknownNamespacePath:
            // Texts go through quote_text and counts are printed bare, unlike in message(), which
            // inserts the texts as they are.
            return "UnknownNamespacePath { ns: " + quote_text(ns) + ", path: " + quote_text(path) + " }";
        case EvalErrorKind::UnknownFunction:
            return "UnknownFunction { name: " + quote_text(name) + " }";
        case EvalErrorKind::ArityMismatch:
            return "ArityMismatch { name: " + quote_text(name) + ", expected: " + std::to_string(expected_count) +
                   ", got: " + std::to_string(got_count) + " }";
        case EvalErrorKind::TypeMismatch:
            return "TypeMismatch { expected: " + quote_text(expected) + ", got: " + quote_text(got) + " }";
        case EvalErrorKind::ProviderReadAtEvalTime:
            return "ProviderReadAtEvalTime";
        case EvalErrorKind::MissingContextKey:
            return "MissingContextKey(" + quote_text(key) + ")";
        case EvalErrorKind::MalformedTemplate:
            return "MalformedTemplate(" + quote_text(detail) + ")";
        case EvalErrorKind::ParseFailed:
            return "ParseFailed(" + quote_text(detail) + ")";
    }
    return "EvalError";
}

kl::Error EvalError::to_error() const { return kl::Error::with_payload(message(), *this); }

}  // namespace kl::eval
