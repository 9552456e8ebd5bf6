/*
 * Builds one error value for three ways a route condition can fail and renders it for people, for
 * debugging and as a kl::Error. The factory functions set the kind together with the fields that
 * kind uses; message and debug_form switch on the kind, so each case reads just the fields its
 * factory filled.
 */
#include "deploy/context/route_when_error.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kl::deploy {

RouteWhenError RouteWhenError::parse_error(std::string expr, std::string reason) {
    RouteWhenError e;
    e.kind = Kind::ParseError;
    e.expr = std::move(expr);
    e.reason = std::move(reason);
    return e;
}

RouteWhenError RouteWhenError::eval_failed(std::string expr, eval::EvalError source) {
    RouteWhenError e;
    e.kind = Kind::EvalFailed;
    e.expr = std::move(expr);
    e.source = std::move(source);
    return e;
}

RouteWhenError RouteWhenError::type_mismatch(std::string expr, std::string got) {
    RouteWhenError e;
    e.kind = Kind::TypeMismatch;
    e.expr = std::move(expr);
    e.got = std::move(got);
    return e;
}

std::string RouteWhenError::message() const {
    switch (kind) {
        case Kind::ParseError: return fmt::format("when expression `{}` is malformed: {}", expr, reason);
        case Kind::EvalFailed: return fmt::format("when expression `{}` failed to evaluate: {}", expr, source.message());
        case Kind::TypeMismatch:
            return fmt::format("when expression `{}` did not resolve to a boolean (got `{}`)", expr, got);
    }
    // Reached when kind holds a value outside the enumeration.
    return expr;
}

std::string RouteWhenError::debug_form() const {
    switch (kind) {
        case Kind::ParseError:
            return fmt::format("ParseError {{ expr: {}, reason: {} }}", debug_quoted(expr), debug_quoted(reason));
        case Kind::EvalFailed:
            return fmt::format("EvalFailed {{ expr: {}, source: {} }}", debug_quoted(expr), source.debug_form());
        case Kind::TypeMismatch:
            return fmt::format("TypeMismatch {{ expr: {}, got: {} }}", debug_quoted(expr), debug_quoted(got));
    }
    return "RouteWhenError";
}

kl::Error RouteWhenError::to_error() const {
    // The evaluator's text becomes the inner error and message() the context around it. As
    // message() already includes that text, it appears in both layers. The other kinds have no
    // underlying error and need a single layer.
    if (kind == Kind::EvalFailed) return kl::Error::with_payload(source.message(), *this).context(message());
    return kl::Error::with_payload(message(), *this);
}

}  // namespace kl::deploy
