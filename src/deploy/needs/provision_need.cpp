/*
 * Runs one provisioning attempt from start to end: find the provider, fetch its template, render
 * the consumer's values into parameters, resolve the admin credential and call the function. Each
 * stage turns its failure into an error with a dispatch kind, which the caller reads to choose
 * between a cascade, a hint and a plain failure. The caller's context is only read.
 */
#include "deploy/needs/provision_need.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "eval/eval.hpp"
#include "playbook/v3/validator/needs_checks.hpp"

namespace kl::deploy::needs {

namespace {

using Kind = AssetDispatchError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message,
                       std::optional<AssetFunctionError::Kind> function_kind = std::nullopt) {
    throw kl::Error::with_payload(message, AssetDispatchError{kind, function_kind});
}

// Carries the function's own failure kind over into the new payload. An error without that
// payload, which may come from resolving the admin credential, leaves the kind empty.
[[noreturn]] void fail_function(const kl::Error& e) {
    const auto* function = e.payload<AssetFunctionError>();
    fail(Kind::function, e.message(), function ? std::optional(function->kind) : std::nullopt);
}

void render_param(FunctionParams& params, const char* key, const std::optional<std::string>& expression,
                  const kl::eval::EvalContext& ctx) {
    // An absent expression leaves the parameter out altogether instead of passing an empty text.
    if (!expression) return;
    auto outcome = kl::eval::interpolate(*expression, ctx);
    if (!outcome.ok) fail(Kind::eval, outcome.error.message());
    params.insert_or_assign(key, std::move(outcome.text));
}

}  // namespace

const AssetDispatchError* dispatch_error(const kl::Error& e) { return e.payload<AssetDispatchError>(); }

std::string asset_not_found_text(std::string_view class_name, const std::vector<std::string>& options) {
    return fmt::format("no running asset matched class `{}` with options {}", class_name,
                       kl::validator::bracketed_names(options));
}

ProvisionedNeed provision_need(const ProvisionRequest& request, const kl::eval::EvalContext& ctx,
                               const ProvisionHost& host) {
    std::optional<DiscoveredAsset> asset;
    try {
        asset = discover_assets(*host.docker, host.adopted_root, request.class_name, request.options, request.pin);
    } catch (const kl::Error& e) {
        fail(Kind::match, e.message());
    }
    // Finding nothing is kept apart from a failed search: only this kind lets the caller deploy a
    // missing provider.
    if (!asset) fail(Kind::asset_not_found, asset_not_found_text(request.class_name, request.options));

    ProvisionedNeed out;
    try {
        out.provider_template =
            kl::templates::fetch_catalog_template(asset->species, request.templates_dir, request.offline, host.catalog);
    } catch (const kl::Error& e) {
        fail(Kind::catalog, e.message());
    }
    const auto& per_instance = request.per_instance;
    if (per_instance.on_provision.empty()) fail(Kind::empty_on_provision, "per_instance.on_provision is required but was empty");

    // Works on a copy so that the uid filled in here does not reach the caller's context. A uid
    // already in the context wins over the request's.
    kl::eval::EvalContext consumer_ctx = ctx;
    if (consumer_ctx.instance_uid.empty()) consumer_ctx.instance_uid = request.consumer_uid;
    FunctionParams params;
    render_param(params, "db_name", per_instance.database, consumer_ctx);
    render_param(params, "user", per_instance.user, consumer_ctx);
    render_param(params, "password", per_instance.password, consumer_ctx);
    params.insert_or_assign("consumer_uid", consumer_ctx.instance_uid);

    try {
        out.admin_credential = resolve_admin_credential(out.provider_template, asset->uid, host.secrets_root);
        out.output = invoke_asset_function(out.provider_template, per_instance.on_provision, params, *asset,
                                           out.admin_credential, *host.docker);
    } catch (const kl::Error& e) {
        fail_function(e);
    }
    out.asset_uid = asset->uid;
    out.function_name = per_instance.on_provision;
    // Moved last, because the uid above is still read from it.
    out.asset = std::move(*asset);
    return out;
}

}  // namespace kl::deploy::needs
