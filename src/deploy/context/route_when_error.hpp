#pragma once
// Why a route's `when:` condition could not decide whether the route is
// rendered into the proxy labels.

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "eval/error.hpp"

namespace kl::deploy {

struct RouteWhenError {
    enum class Kind : std::uint8_t { ParseError, EvalFailed, TypeMismatch };
    Kind kind = Kind::ParseError;
    std::string expr;
    std::string reason;   // ParseError
    eval::EvalError source;  // EvalFailed
    std::string got;      // TypeMismatch

    static RouteWhenError parse_error(std::string expr, std::string reason);
    static RouteWhenError eval_failed(std::string expr, eval::EvalError source);
    static RouteWhenError type_mismatch(std::string expr, std::string got);

    // "when expression `<expr>` is malformed: <reason>", "... failed to
    // evaluate: <source>" or "... did not resolve to a boolean (got `<got>`)".
    std::string message() const;
    // The variant and its fields: TypeMismatch { expr: "...", got: "..." }.
    std::string debug_form() const;
    // As the program's error carrying this value; EvalFailed adds the
    // evaluation error's own text as its cause.
    kl::Error to_error() const;
};

}  // namespace kl::deploy
