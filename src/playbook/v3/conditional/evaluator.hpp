#pragma once
// Conditional environment entries of a template's runtime section: each
// block picks one set of variables by the evaluated text of its `when`, and
// the chosen sets are merged into one environment, a later block winning.
//
// Warnings and log events name blocks, keys and case texts only, never a
// resolved, earlier or new value: those are often secrets.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "eval/context.hpp"
#include "eval/error.hpp"
#include "playbook/v3/components.hpp"

namespace kl::conditional {

struct ConditionalEnvOutcome {
    std::map<std::string, std::string> env;  // by variable name
    std::vector<std::string> warnings;      // in the order they arose
};

struct ConditionalEnvError {
    enum class Kind : std::uint8_t { EvalFailed, MalformedCases };
    Kind kind = Kind::EvalFailed;
    eval::EvalError eval;  // EvalFailed
    std::string text;      // MalformedCases

    // "eval failed: <error>" or "malformed cases: <text>".
    std::string message() const;
    // EvalFailed(<the evaluation error's form>) or MalformedCases("<text>").
    std::string debug_form() const;
    // As the program's error carrying this value; EvalFailed adds the
    // evaluation error's own text as its cause.
    kl::Error to_error() const;
};

// Resolves the blocks in template order against the deploy's context (only
// read). The match of a `when` against the case texts is exact; no case is a
// default. An evaluation error or an empty variable name in the matching
// case throws kl::Error carrying a ConditionalEnvError, and nothing gathered
// so far is returned.
ConditionalEnvOutcome resolve_conditional_env(const std::vector<playbook::v3::ConditionalEnv>& blocks,
                                              const eval::EvalContext& ctx);

}  // namespace kl::conditional
