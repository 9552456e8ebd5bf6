/*
 * Turns each secret a template declares into a value in the evaluation context, writing newly
 * found values back to the instance's store. resolve_secrets walks the declarations and passes
 * each one to resolve_secret, which runs resolve and turns its provider error into a kl::Error
 * that names the secret. In resolve a persisted value ends the search early; otherwise the
 * providers run in declared order until one gives a value. The environment and inputs come from
 * the same context that receives the results, so both must be filled before the call.
 */
#include "deploy/context/secret_resolution.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/guards.hpp"
#include "playbook/v3/template.hpp"
#include "secrets/generate.hpp"
#include "secrets/provider_error.hpp"
#include "secrets/store.hpp"

namespace kl::deploy {

namespace v3 = kl::playbook::v3;
using kl::secrets::SecretProviderError;
using Kind = SecretProviderError::Kind;

namespace {

// A value shorter than the prefix is no placeholder: substr from 0 clamps the length instead of
// throwing.
bool is_placeholder(std::string_view value) { return value.substr(0, kPlaceholderPrefix.size()) == kPlaceholderPrefix; }

SecretProviderError io_error(const kl::Error& e) { return {Kind::io_error, chain_text(e)}; }

// The stored value, or the store's failure as the provider error it ends in.
std::optional<std::string> read_stored(const SecretStoreView& store, const std::string& name) {
    try {
        return kl::secrets::read_instance_secret(store.root, store.instance_uid, name);
    } catch (const kl::Error& e) {
        // One error type for store failures lets the `local` provider catch them and go on to the
        // next provider.
        throw io_error(e);
    }
}

void store_value(const SecretStoreView& store, const std::string& name, const std::string& value) {
    if (!store.writable) return;
    try {
        kl::secrets::write_instance_secret(store.root, store.instance_uid, name, value);
    } catch (const kl::Error& e) {
        throw io_error(e);
    }
}

struct Scheme {
    std::string name;
    std::string argument;
};

Scheme scheme_of(const v3::ProviderRef& ref) {
    if (const auto* word = std::get_if<v3::BuiltinProvider>(&ref.source))
        return {*word == v3::BuiltinProvider::local ? "local" : "random", {}};
    const std::string& text = std::get<std::string>(ref.source);
    // Only the first colon splits: "env:A:B" gives "env" with the argument "A:B", and "env:" gives
    // the same result as plain "env".
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

ResolvedSecret resolve(const std::string& name, const v3::Secret& secret, const SecretStoreView& store,
                       const eval::EvalContext& ctx) {
    // Without `persist` the store is neither read nor counted as empty.
    bool store_empty = false;
    if (secret.persist) {
        std::optional<std::string> stored = read_stored(store, name);
        // A stored placeholder falls through to the providers, so a later run can replace it with
        // a real value.
        if (stored && !is_placeholder(*stored)) return {std::move(*stored), false};
        store_empty = !stored;
    }

    std::optional<std::string> value;
    std::optional<SecretProviderError> last_soft;
    // A store failure under `local` is held back, as a later provider may still give a value.
    std::optional<SecretProviderError> pending_store;
    for (const v3::ProviderRef& ref : secret.providers) {
        const Scheme scheme = scheme_of(ref);
        if (scheme.name == "local") {
            try {
                std::optional<std::string> stored = read_stored(store, name);
                if (stored && !is_placeholder(*stored)) value = std::move(stored);
            } catch (const SecretProviderError& e) {
                pending_store = e;
            }
        } else if (scheme.name == "random") {
            value = kl::secrets::generate_secret_value(secret);
        } else if (scheme.name == "env") {
            const std::string variable = scheme.argument.empty() ? name : scheme.argument;
            auto found = ctx.env.find(variable);
            // Presence decides, not content: a variable that is set but empty still ends the
            // search.
            if (found != ctx.env.end())
                value = found->second;
            else
                last_soft = SecretProviderError{Kind::env_var_missing, variable};
        } else if (scheme.name == "input") {
            const std::string input = scheme.argument.empty() ? name : scheme.argument;
            auto found = ctx.inputs.find(input);
            if (found != ctx.inputs.end())
                value = found->second;
            else
                last_soft = SecretProviderError{Kind::input_not_provided, input};
        } else {
            last_soft = SecretProviderError{Kind::not_implemented, scheme.name};
        }
        if (value) break;
    }

    if (value) {
        if (secret.persist) store_value(store, name, *value);
        return {std::move(*value), false};
    }
    // Thrown before `on_missing` is looked at, so an unreadable store is not passed off as a
    // missing secret with a placeholder.
    if (pending_store) throw *pending_store;
    if (secret.on_missing == v3::OnMissing::fail) throw last_soft.value_or(SecretProviderError{Kind::no_provider_resolved, name});
    std::string placeholder = placeholder_value(name);
    // A placeholder already in the store is left as it is; only a store with no value at all gets
    // one.
    if (secret.persist && store_empty) store_value(store, name, placeholder);
    return {std::move(placeholder), true};
}

}  // namespace

ResolvedSecret resolve_secret(const std::string& name, const v3::Secret& secret, const SecretStoreView& store,
                              const eval::EvalContext& ctx) {
    return kl::with_context(fmt::format("failed to resolve secret `{}`", name), [&] {
        try {
            return resolve(name, secret, store, ctx);
        } catch (const SecretProviderError& e) {
            throw e.to_error();
        }
    });
}

void resolve_secrets(DeployContext& ctx, const v3::TemplateV3& tpl, const SecretStoreView& store) {
    // The first secret that fails ends the loop by its exception, with the earlier ones already in
    // the context.
    for (const auto& [name, secret] : tpl.secrets) {
        ResolvedSecret resolved = resolve_secret(name, secret, store, ctx.eval);
        if (resolved.placeholder) ctx.placeholder_secrets.push_back(name);
        ctx.eval.secrets.insert_or_assign(name, std::move(resolved.value));
    }
}

}  // namespace kl::deploy
