/*
 * Provisions the template's needs one after another and gathers their dependency records and
 * environment variables. For each need it settles the pin, runs the provisioning, falls back to a
 * cascade when no provider runs and that is allowed, checks the consumer's login, and then
 * publishes the results. The evaluation context is shared, so a later need's expressions are
 * rendered with the values of earlier ones in place. Secrets are added to the run's redactions as
 * soon as they are known, before the steps that may print them. The first need that fails ends the
 * run with an error.
 */
#include "deploy/needs/provision_needs.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "deploy/context/build_context_phase.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/needs/cascade.hpp"
#include "deploy/need_pin.hpp"
#include "deploy/needs/credential_check.hpp"
#include "deploy/needs/need_exports.hpp"
#include "deploy/reporter.hpp"
#include "eval/eval.hpp"
#include "output/style.hpp"
#include "playbook/v3/validator/needs_checks.hpp"
#include "records/record.hpp"

namespace kl::deploy::needs {

namespace {

using kl::playbook::v3::Need;

// A failed interpolation counts as absent here. The strict rendering is done by provision_need,
// which reports the same failure as an error.
std::optional<std::string> render_optional(const std::optional<std::string>& expression,
                                           const kl::eval::EvalContext& ctx) {
    if (!expression) return std::nullopt;
    auto outcome = kl::eval::interpolate(*expression, ctx);
    if (!outcome.ok) return std::nullopt;
    return outcome.text;
}

// Empty values are dropped, since there is nothing in them to hide, and the redactions are left
// alone when no value remains.
void mask(NeedsRun& run, const std::vector<std::string>& values) {
    std::vector<std::string> kept;
    for (const auto& v : values)
        if (!v.empty()) kept.push_back(v);
    if (!kept.empty()) add_redactions(*run.context, run.reporter, kept);
}

std::string masked(const NeedsRun& run, std::string_view text) {
    return redact_secrets(text, run.context->redactions);
}

bool no_running_asset(const kl::Error& e) {
    const auto* d = dispatch_error(e);
    return d && d->kind == AssetDispatchError::Kind::asset_not_found;
}

bool function_not_found(const kl::Error& e) {
    const auto* d = dispatch_error(e);
    // An empty `function_kind` compares unequal, so failures outside the function give false.
    return d && d->function_kind == AssetFunctionError::Kind::function_not_found;
}

// The cause is printed here, masked and escaped, while the thrown error names only the need; a
// caller that wants the cause cannot get it from that error.
[[noreturn]] void need_failed(NeedsRun& run, const std::string& name, const Need& need, const kl::Error& e) {
    // Masked before it is escaped: a secret is looked for as it is.
    run.err(fmt::format("{} Provisioning of need '{}' failed: {}\n", kl::style::bold(kl::style::red("ERROR")),
                        kl::terminal_safe(masked(run, name)), kl::terminal_safe(masked(run, e.message()))));
    // A missing function means that a provider was found running, so advice to start one would
    // mislead.
    if (!function_not_found(e))
        run.err(fmt::format("  {} make sure an asset matching class `{}` (options: {}) is running\n",
                            kl::style::dimmed("hint:"), records::enum_name(need.need_class),
                            kl::validator::bracketed_names(need.options)));
    if (!run.args->provision_missing_assets && no_running_asset(e))
        run.err(fmt::format("  {} re-run with `--provision-missing-assets` to auto-deploy `{}`\n",
                            kl::style::dimmed("hint:"), need.options.empty() ? "<species>" : need.options.front()));
    throw kl::Error(fmt::format("aborting deploy: need `{}` failed to provision", name));
}

void provision_one(NeedsRun& run, const std::string& name, const Need& need, ProvisionedNeeds& out) {
    const auto& per_instance = *need.per_instance;
    auto& ctx = run.context->eval;
    const std::string label = need.options.empty() ? std::string("<unknown>") : need.options.front();
    // Kept apart from `pin`, for whose lookup the record is consulted as well, because only a pin
    // given in this run's arguments is written back to the record. The first entry for the need
    // counts.
    std::optional<std::string> explicit_pin;
    for (const auto& [alias, uid] : run.args->need)
        if (alias == name) {
            explicit_pin = uid;
            break;
        }
    const std::optional<std::string> pin = lookup_need_pin(name, run.args->need, run.record);
    if (pin)
        run.out(fmt::format("{} Provisioning need '{}' pinned to `{}`...\n", kl::style::bold_cyan("→"), name, *pin));
    else
        run.out(fmt::format("{} Provisioning need '{}' via {}...\n", kl::style::bold_cyan("→"), name, label));

    ProvisionRequest request;
    request.class_name = std::string(records::enum_name(need.need_class));
    request.options = need.options;
    request.per_instance = per_instance;
    request.consumer_uid = run.args->instance_uid;
    request.templates_dir = run.args->templates_dir;
    request.offline = run.args->offline;
    request.pin = pin;

    // The consumer's own password is a secret from the moment it exists.
    mask(run, {render_optional(per_instance.password, ctx).value_or("")});

    std::optional<ProvisionedNeed> provisioned;
    try {
        provisioned = run.provision(request, ctx);
    } catch (const kl::Error& e) {
        // Only a missing provider can be cured by deploying one; every other failure ends here
        // even with the option set. The cascade throws its own final errors, and otherwise returns
        // either a need failure or a provisioned need.
        if (!(no_running_asset(e) && run.args->provision_missing_assets)) need_failed(run, name, need, e);
        CascadeOutcome cascade = cascade_provision(name, need, request, run);
        if (cascade.need_failure) need_failed(run, name, need, *cascade.need_failure);
        provisioned = std::move(cascade.provisioned);
    }
    const auto user = render_optional(per_instance.user, ctx);
    const auto password = render_optional(per_instance.password, ctx);
    const auto database = render_optional(per_instance.database, ctx);
    // Must come before the login check, whose notices and errors may carry these values.
    mask(run, provisioned_secrets(*provisioned, database));

    // All three values are needed for a login; if one is absent or cannot be rendered, the check
    // is left out and no entry is recorded.
    if (user && password && database) {
        CredentialCheck check;
        check.need = name;
        check.on_provision = per_instance.on_provision;
        check.user = *user;
        check.password = *password;
        check.database = *database;
        if (run.record) check.budget = run.record->budgets.auto_correct;
        // Repeats the same request, pin included, and masks the new result's secrets before
        // handing it back, since another run may return different ones. The captures are
        // references to locals, so the function must not outlive this call.
        check.reprovision = [&] {
            ProvisionedNeed again = run.provision(request, ctx);
            mask(run, provisioned_secrets(again, database));
            return again;
        };
        check.err = run.err;
        check.docker = run.docker;
        check_consumer_credentials(check, *provisioned);
    }

    // Reached only after provisioning and the login check have passed, so a pin that failed is not
    // remembered.
    if (explicit_pin && run.record) run.record->needs_pins.insert_or_assign(name, *explicit_pin);

    kl::manifest::DepRecord dep;
    dep.need = name;
    dep.asset_uid = provisioned->asset_uid;
    dep.owner = run.args->instance_uid;
    dep.user = render_optional(per_instance.user, ctx);
    dep.db = render_optional(per_instance.database, ctx);
    dep.species = provisioned->asset.species;
    dep.on_decommission = per_instance.on_decommission;
    // Added before the declared returns are applied, because those are written into this record
    // through `out.deps.back()`.
    out.deps.push_back(std::move(dep));

    auto& asset_values = ctx.assets[name];
    // Every printed return becomes readable under the need's asset values, declared or not; only
    // declared ones also reach the binding and the environment.
    for (const auto& [key, value] : provisioned->output.returns) asset_values.insert_or_assign(key, value);
    auto& binding = ctx.needs[name];
    binding.class_name = request.class_name;
    binding.option = provisioned->asset.species;
    binding.asset_uid = provisioned->asset_uid;
    binding.host = provisioned->asset.container_name;
    binding.network = provisioned->asset.network;

    apply_declared_returns(name, *provisioned, ctx, out.deps.back(), out.env);
    // These come after the declared returns and do not replace them: if the function declares a
    // return `host`, its value stays in `extra`, while `binding.host` still holds the container
    // name.
    binding.extra.emplace("host", provisioned->asset.container_name);
    binding.extra.emplace("container.name", provisioned->asset.container_name);
    binding.extra.emplace("container.network", provisioned->asset.network);

    ExportTargets targets;
    targets.consumer_uid = run.args->instance_uid;
    targets.secrets_root = run.secrets_root;
    targets.warn = run.err;
    targets.mask = [&](const std::string& value) { mask(run, {value}); };
    const std::size_t exports = apply_need_exports(name, need, *provisioned, ctx, out.env, targets);

    run.out(fmt::format("  {} provisioned via asset `{}` (function: {}, exports: {})\n", kl::style::bold_green("OK"),
                        provisioned->asset_uid, provisioned->function_name, exports));
}

}  // namespace

std::vector<std::string> provisioned_secrets(const ProvisionedNeed& provisioned,
                                             const std::optional<std::string>& database) {
    // Masking one of these would not hide it, and would eat into every text
    // that holds it: the gate's report of the database, a longer secret
    // (masked after it, the rest of that secret would show).
    const auto& asset = provisioned.asset;
    // Holds views into `provisioned` and `database`, both of which outlive the set.
    std::set<std::string_view> shown{provisioned.asset_uid, asset.container_name, asset.network, asset.species,
                                     asset.version};
    if (database) shown.insert(*database);
    std::vector<std::string> values{provisioned.admin_credential};
    std::vector<std::string> in_the_clear;
    // A return equal to a shown value, such as the database name, is set aside; all others are
    // treated as secrets.
    for (const auto& [key, value] : provisioned.output.returns)
        (shown.count(value) ? in_the_clear : values).push_back(value);
    // One of those that holds a masked value would show half masked, the rest
    // of it readable: it is masked whole instead.
    for (const auto& value : in_the_clear) {
        // With the admin credential `root1` and a return `db-root1` that equals the container
        // name, the return is first set aside and then masked whole because it holds `root1`.
        // Masked values under four characters do not count, as they turn up in ordinary text by
        // chance. The search ends before the list grows, so the iterators stay valid.
        const bool holds_masked = std::any_of(values.begin(), values.end(), [&](const std::string& masked) {
            return masked.size() >= 4 && masked != value && value.find(masked) != std::string::npos;
        });
        if (holds_masked) values.push_back(value);
    }
    return values;
}

ProvisionedNeeds provision_needs(const playbook::v3::TemplateV3& tpl, NeedsRun& run) {
    ProvisionedNeeds out;
    for (const auto& [name, need] : tpl.needs) {
        // A need without an `on_provision` function asks nothing of a provider: it is passed over
        // and leaves no dependency record.
        if (!need.per_instance || need.per_instance->on_provision.empty()) continue;
        provision_one(run, name, need, out);
    }
    return out;
}

}  // namespace kl::deploy::needs
