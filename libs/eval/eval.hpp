#pragma once
// Evaluation of reference-language trees and interpolation of `${...}` units
// in template strings. Nothing here changes the context, so one context may
// be shared by evaluations on several threads.
//
// Failures of the language come back as EvalError in the outcome. Only a
// failing system random source (kl::Error) or exhausted memory is thrown.

#include <string>
#include <string_view>

#include "eval/context.hpp"
#include "eval/error.hpp"
#include "eval/reflang/parse.hpp"
#include "eval/value.hpp"

namespace kl::eval {

struct EvalOutcome {
    bool ok = false;
    EvalValue value;
    EvalError error;
};

struct TextOutcome {
    bool ok = false;
    std::string text;
    EvalError error;
};

// The value of a parsed tree.
EvalOutcome evaluate(const reflang::Expr& expr, const EvalContext& ctx);

// Lexes, parses and evaluates one unit (the text from its `$` through its
// closing brace).
EvalOutcome evaluate_unit(std::string_view unit, const EvalContext& ctx);

// Replaces every `${...}` unit of `text` by the text form of its value. The
// first failure ends the call; no partial text is returned.
TextOutcome interpolate(std::string_view text, const EvalContext& ctx);

// interpolate for callers that only want the failure's message: `text` holds
// the result when `ok`, else the error's message.
struct RenderOutcome {
    bool ok = false;
    std::string text;
};
RenderOutcome render_reflang(const EvalContext& ctx, std::string_view text);

}  // namespace kl::eval
