// The errors of evaluating template parts during a deploy: display texts,
// debug forms and the chains they print.

#include <gtest/gtest.h>

#include "deploy/context/route_when_error.hpp"
#include "playbook/v3/conditional/evaluator.hpp"
#include "secrets/provider_error.hpp"

namespace kl::deploy {
namespace {

using kl::conditional::ConditionalEnvError;
using kl::secrets::SecretProviderError;

// Walks the chain from the outermost context to the innermost cause. The separator is left out
// while the result is empty, so the text does not start with a colon.
std::string joined(const kl::Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

// Serves as both the observed and the expected triple, filled by position; check() compares the
// two field by field.
struct ErrorCase {
    std::string display;
    std::string debug;
    std::string chain;  // the full chain under the caller's context "ctx"
};

void check(const ErrorCase& got, const ErrorCase& want) {
    EXPECT_EQ(got.display, want.display);
    EXPECT_EQ(got.debug, want.debug);
    EXPECT_EQ(got.chain, want.chain);
}

// Works for any error type with message(), debug_form() and to_error(). The context is added after
// the conversion to kl::Error, so the chain shows what a caller would print, including whether the
// type hands over a cause of its own.
template <class E>
ErrorCase of(const E& e) {
    return {e.message(), e.debug_form(), joined(e.to_error().context("ctx"))};
}

TEST(DeployErrorTypes, RouteWhenError) {
    // The expected texts below are put together from this inner error's own message and debug
    // form, so the test checks the nesting and not the wording of EvalError.
    const eval::EvalError missing = eval::EvalError::missing_context_key("tls");
    check(of(RouteWhenError::type_mismatch("${input.tls}", "maybe")),
          {"when expression `${input.tls}` did not resolve to a boolean (got `maybe`)",
           "TypeMismatch { expr: \"${input.tls}\", got: \"maybe\" }",
           "ctx: when expression `${input.tls}` did not resolve to a boolean (got `maybe`)"});
    check(of(RouteWhenError::parse_error("${a ==}", "expected expression")),
          {"when expression `${a ==}` is malformed: expected expression",
           "ParseError { expr: \"${a ==}\", reason: \"expected expression\" }",
           "ctx: when expression `${a ==}` is malformed: expected expression"});
    // The inner message occurs twice in the chain: once inside the display text and once as the
    // separate cause. The two errors above have no cause, so their chain is just `ctx: ` and the
    // display text.
    check(of(RouteWhenError::eval_failed("${context.tls}", missing)),
          {"when expression `${context.tls}` failed to evaluate: " + missing.message(),
           "EvalFailed { expr: \"${context.tls}\", source: " + missing.debug_form() + " }",
           "ctx: when expression `${context.tls}` failed to evaluate: " + missing.message() + ": " +
               missing.message()});
}

TEST(DeployErrorTypes, ConditionalEnvError) {
    ConditionalEnvError failed;
    // The kind decides which member is shown: `eval` for EvalFailed, `text` for MalformedCases.
    // The other one stays at its default.
    failed.kind = ConditionalEnvError::Kind::EvalFailed;
    failed.eval = eval::EvalError::unknown_function("nope");
    // The inner error once in the display text, and once more as the cause.
    check(of(failed), {"eval failed: " + failed.eval.message(), "EvalFailed(UnknownFunction { name: \"nope\" })",
                       "ctx: eval failed: " + failed.eval.message() + ": " + failed.eval.message()});
    ConditionalEnvError malformed;
    malformed.kind = ConditionalEnvError::Kind::MalformedCases;
    // The quotes are there to separate the two forms: the display text prints them as they are,
    // while the debug form escapes them inside its own quotes.
    malformed.text = "empty \"key\"";
    check(of(malformed), {"malformed cases: empty \"key\"", "MalformedCases(\"empty \\\"key\\\"\")",
                          "ctx: malformed cases: empty \"key\""});
}

// The payload goes straight into the display text, and the debug form puts it in parentheses after
// the variant name, except for NoProviderResolved, which names its field `secret`.
TEST(DeployErrorTypes, SecretProviderError) {
    using K = SecretProviderError::Kind;
    // The only kind here that also passes its payload on as a cause, hence `Permission denied`
    // twice in the chain.
    check(of(SecretProviderError{K::io_error, "Permission denied"}),
          {"io error: Permission denied", "IoError(\"Permission denied\")",
           "ctx: io error: Permission denied: Permission denied"});
    check(of(SecretProviderError{K::not_implemented, "vault"}),
          {"provider not implemented in v3.0: vault", "NotImplemented(\"vault\")",
           "ctx: provider not implemented in v3.0: vault"});
    check(of(SecretProviderError{K::input_not_provided, "pw"}),
          {"input not provided: pw", "InputNotProvided(\"pw\")", "ctx: input not provided: pw"});
    check(of(SecretProviderError{K::env_var_missing, "PW"}),
          {"env var missing: PW", "EnvVarMissing(\"PW\")", "ctx: env var missing: PW"});
    // Unlike io_error, this text is printed once: a failure message from a provider is not handed
    // on as a cause.
    check(of(SecretProviderError{K::generic_provider_failed, "boom"}),
          {"provider failed: boom", "GenericProviderFailed(\"boom\")", "ctx: provider failed: boom"});
    // The key between backquotes, and no cause.
    check(of(SecretProviderError{K::no_provider_resolved, "db_pw"}),
          {"no provider resolved secret `db_pw`", "NoProviderResolved { secret: \"db_pw\" }",
           "ctx: no provider resolved secret `db_pw`"});
}

}  // namespace
}  // namespace kl::deploy
