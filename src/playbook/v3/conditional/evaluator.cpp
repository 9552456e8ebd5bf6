/*
 * Turns conditional_env blocks into one map of variables and a list of warnings. Each block's
 * `when` is interpolated and looked up among its case names; the values of the case found are then
 * interpolated and written into the shared outcome. A block without a match only adds a warning. A
 * failed evaluation or an empty variable name leaves as an exception, built as ConditionalEnvError
 * and converted by to_error.
 */
#include "playbook/v3/conditional/evaluator.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "eval/eval.hpp"

namespace kl::conditional {

std::string ConditionalEnvError::message() const {
    if (kind == Kind::MalformedCases) return "malformed cases: " + text;
    return "eval failed: " + eval.message();
}

std::string ConditionalEnvError::debug_form() const {
    if (kind == Kind::MalformedCases) return "MalformedCases(" + kl::debug_quoted(text) + ")";
    return "EvalFailed(" + eval.debug_form() + ")";
}

kl::Error ConditionalEnvError::to_error() const {
    // The evaluation text is the inner error and message() the context around it, so the cause
    // stays readable on its own.
    if (kind == Kind::EvalFailed) return kl::Error::with_payload(eval.message(), *this).context(message());
    return kl::Error::with_payload(message(), *this);
}

namespace {

const char* const kTarget = "kestrolane::playbook::v3::conditional::evaluator";

std::string interpolated(const std::string& text, const eval::EvalContext& ctx) {
    eval::TextOutcome out = eval::interpolate(text, ctx);
    if (!out.ok) {
        ConditionalEnvError e;
        e.kind = ConditionalEnvError::Kind::EvalFailed;
        e.eval = std::move(out.error);
        throw e.to_error();
    }
    // out.text is a member, not a local, so without the move it would be copied.
    return std::move(out.text);
}

std::string case_list(const std::map<std::string, std::map<std::string, std::string>>& cases) {
    std::string out = "[";
    bool first = true;
    for (const auto& [name, _] : cases) {
        if (!first) out += ", ";
        first = false;
        out += kl::debug_quoted(name);
    }
    return out + "]";
}

}  // namespace

ConditionalEnvOutcome resolve_conditional_env(const std::vector<playbook::v3::ConditionalEnv>& blocks,
                                              const eval::EvalContext& ctx) {
    static const auto log = kl::log::get(kTarget);
    ConditionalEnvOutcome out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const playbook::v3::ConditionalEnv& block = blocks[i];
        const std::string resolved = interpolated(block.when, ctx);
        const auto chosen = block.cases.find(resolved);
        if (chosen == block.cases.end()) {
            // Quotes block.when, the text before evaluation, since the resolved one may be a
            // secret. With cases a and b the list reads ["a", "b"].
            out.warnings.push_back("conditional_env[" + std::to_string(i) + "] when=`" + block.when +
                                   "` \u2014 no matching case (available: " + case_list(block.cases) + ")");
            log->warn("conditional_env: no matching case for resolved value block_index={} when={}", i,
                      kl::debug_quoted(block.when));
            continue;
        }
        for (const auto& [name, value] : chosen->second) {
            // Only the chosen case is checked, so an empty key in another case raises nothing.
            if (name.empty()) {
                ConditionalEnvError e;
                e.kind = ConditionalEnvError::Kind::MalformedCases;
                e.text = "conditional_env[" + std::to_string(i) + "] case `" + chosen->first + "` has empty env key";
                throw e.to_error();
            }
            std::string v = interpolated(value, ctx);
            auto prior = out.env.find(name);
            // Equal values do not count as a collision: if block 0 sets MODE to x, block 1 setting
            // x is silent, while y warns and wins.
            if (prior != out.env.end() && prior->second != v) {
                out.warnings.push_back("conditional_env[" + std::to_string(i) + "] key `" + name +
                                       "` overrides the value an earlier block set");
                log->warn("conditional_env: key collision, later block wins block_index={} key={}", i,
                          kl::debug_quoted(name));
            }
            out.env[name] = std::move(v);
        }
    }
    return out;
}

}  // namespace kl::conditional
