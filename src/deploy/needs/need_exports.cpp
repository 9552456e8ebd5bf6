/*
 * Copies what a provisioned need offers into the consumer's evaluation context, environment,
 * dependency record and secret store. Declared returns are strict: one that the function did not
 * print stops the deploy. Exports are lenient: each is resolved to a value with a sensitivity
 * flag, and one that fails is dropped with a warning. Only when all exports have been tried are
 * the resolved ones stored, with the form of the destination text choosing between secret, input
 * and environment variable.
 */
#include "deploy/needs/need_exports.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "eval/context.hpp"
#include "output/style.hpp"
#include "secrets/store.hpp"

namespace kl::deploy::needs {

namespace {

// A resolved value together with whether it must be masked before it is stored; the flag is set by
// the source or by the export's own `secret`.
struct ResolvedExport {
    std::string value;
    bool sensitive = false;
};

constexpr std::string_view kSecretsPrefix = "secrets.";

std::string trimmed(std::string_view text) { return std::string(kl::trim_unicode_whitespace(text)); }

// A built-in source of the provider, or nothing when `from` is none.
std::optional<ResolvedExport> builtin_source(std::string_view from, const ProvisionedNeed& p,
                                             const std::filesystem::path& secrets_root, bool aliased) {
    if (from == "container.name") return ResolvedExport{p.asset.container_name, false};
    if (from == "container.network") return ResolvedExport{p.asset.network, false};
    // Species and version are offered to direct exports only. Reached through an alias they yield
    // nothing, which resolve_export reports as an unsupported source.
    if (!aliased && from == "species") return ResolvedExport{p.asset.species, false};
    if (!aliased && from == "version") return ResolvedExport{p.asset.version, false};
    if (from.size() >= kSecretsPrefix.size() && from.substr(0, kSecretsPrefix.size()) == kSecretsPrefix)
        return ResolvedExport{
            require_asset_secret(p.asset, std::string(from.substr(kSecretsPrefix.size())), secrets_root), true};
    return std::nullopt;
}

// Built-in sources are tried first, so an alias with the same name as one cannot replace it. An
// alias is followed for one step: its own source must be built in, and an alias of an alias fails.
// The errors thrown here become warnings in apply_need_exports.
ResolvedExport resolve_export(const playbook::v3::Export& exported, const ProvisionedNeed& p,
                              const std::filesystem::path& secrets_root) {
    if (auto direct = builtin_source(exported.from, p, secrets_root, false)) {
        // The flag can only be raised: an export that does not declare itself secret still yields
        // a sensitive value when it reads from `secrets.`.
        direct->sensitive = direct->sensitive || exported.secret;
        return *direct;
    }
    const auto& tpl = p.provider_template;
    if (!tpl.provides)
        throw kl::Error(fmt::format("neither a built-in source nor an alias declared by asset `{}` (known aliases: {})",
                                    tpl.identity.slug, "<none>"));
    const playbook::v3::provides::Export* alias = nullptr;
    std::string known;
    for (const auto& entry : tpl.provides->exports) {
        known += (known.empty() ? "" : ", ") + entry.to;
        // The first alias of that name wins. The loop still runs to the end, because the error
        // below lists every known alias.
        if (!alias && entry.to == exported.from) alias = &entry;
    }
    if (!alias)
        throw kl::Error(fmt::format("neither a built-in source nor an alias declared by asset `{}` (known aliases: {})",
                                    tpl.identity.slug, known));
    auto resolved = builtin_source(alias->from, p, secrets_root, true);
    if (!resolved)
        throw kl::Error(fmt::format("asset alias `{}` (declared as `{}`) points at unsupported source `{}` (expected "
                                    "`container.{{name,network}}` or `secrets.<NAME>`)",
                                    exported.from, alias->from, alias->from));
    resolved->sensitive = resolved->sensitive || exported.secret;
    return *resolved;
}

// ASCII only and independent of the locale: `DB_HOST` and `_x1` pass, `2FA` and `DB-HOST` do not.
bool is_env_name(std::string_view t) {
    if (t.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(t[0])) return false;
    for (char c : t)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The X of "${<prefix>X}", when `t` has that form.
std::optional<std::string> reference_name(std::string_view t, std::string_view prefix) {
    // The size test comes first so that the subtraction below cannot wrap. For `${secrets.DB}`
    // with the prefix `${secrets.`, 13 - 10 - 1 leaves the two characters `DB`.
    if (t.size() < prefix.size() + 1 || t.substr(0, prefix.size()) != prefix || t.back() != '}') return std::nullopt;
    return std::string(t.substr(prefix.size(), t.size() - prefix.size() - 1));
}

}  // namespace

void apply_declared_returns(const std::string& need, const ProvisionedNeed& provisioned, kl::eval::EvalContext& ctx,
                            kl::manifest::DepRecord& dep, std::map<std::string, std::string>& env) {
    const auto& tpl = provisioned.provider_template;
    if (!tpl.provides) return;
    auto function = tpl.provides->functions.find(provisioned.function_name);
    // A function that the template does not list under `provides` has no declared returns, so
    // there is nothing to require and the need's binding is not touched.
    if (function == tpl.provides->functions.end()) return;
    auto& binding = ctx.needs[need];
    for (const auto& [name, spec] : function->second.returns) {
        auto value = provisioned.output.returns.find(name);
        if (value == provisioned.output.returns.end())
            throw kl::Error(fmt::format(
                "need `{}`: função `{}` do asset `{}` declara `returns.{}` mas não imprimiu `{}=<valor>` no stdout\n"
                "  stdout: {}\n  stderr: {}",
                need, provisioned.function_name, provisioned.asset_uid, name, name,
                trimmed(provisioned.output.stdout_text), trimmed(provisioned.output.stderr_text)));
        binding.extra.insert_or_assign(name, value->second);
        dep.returns.insert_or_assign(name, value->second);
        // A return `port` with the env name `DB_PORT` ends up in the binding under both names, in
        // the dependency record as `port` and in the environment as `DB_PORT` only.
        const std::string env_name = spec.env.value_or(name);
        if (env_name != name) binding.extra.insert_or_assign(env_name, value->second);
        env.insert_or_assign(env_name, value->second);
    }
}

std::size_t apply_need_exports(const std::string& need, const playbook::v3::Need& declared,
                               const ProvisionedNeed& provisioned, kl::eval::EvalContext& ctx,
                               std::map<std::string, std::string>& env, const ExportTargets& targets) {
    // Collected by destination before anything is stored. When two exports name the same
    // destination, the later one that resolves wins; a later one that fails leaves the earlier
    // value in place.
    std::map<std::string, ResolvedExport> resolved;
    for (const auto& exported : declared.exports) {
        try {
            resolved.insert_or_assign(exported.to, resolve_export(exported, provisioned, targets.secrets_root));
        } catch (const kl::Error& e) {
            // The names and the error text come from templates and the provider, so they are
            // escaped before they reach the terminal.
            targets.warn(fmt::format(
                "{} dep export `{}` -> `{}` could not be resolved against asset `{}` ({}): {}. The consumer env will "
                "not receive this variable — check the asset's `provides.exports[]` block.\n",
                kl::style::yellow("warn:"), kl::terminal_safe(exported.from), kl::terminal_safe(exported.to),
                kl::terminal_safe(provisioned.asset.species), kl::terminal_safe(provisioned.asset_uid),
                kl::terminal_safe(e.message())));
        }
    }
    auto& assets = ctx.assets[need];
    for (const auto& [to, value] : resolved) {
        const std::string t = trimmed(to);
        // Masking comes before the first store, so the value is already hidden if a later step,
        // such as the secret write, reports an error.
        if (value.sensitive && targets.mask) targets.mask(value.value);
        // Done for every resolved export, whatever its destination looks like; the warning at the
        // end of the chain relies on it when it says that the value is still reachable.
        assets.insert_or_assign(t, value.value);
        if (auto secret = reference_name(t, "${secrets.")) {
            // A value bound for the secret store is masked even when its source is not sensitive,
            // for example `container.name`.
            if (targets.mask) targets.mask(value.value);
            ctx.secrets.emplace(*secret, value.value);
            // Stored whatever its size: a value the consumer's next deploy
            // cannot read back is a lost secret, so a refused write stops
            // the deploy instead of being warned about.
            // A structured binding is named through a plain reference: not
            // every compiler of the project lets a lambda capture one.
            const std::string& secret_value = value.value;
            kl::with_context(fmt::format("failed to persist dep-exported secret `{}` under `{}`", *secret,
                                         targets.consumer_uid),
                             [&] {
                                 kl::secrets::write_instance_secret(targets.secrets_root, targets.consumer_uid,
                                                                    *secret, secret_value);
                             });
        } else if (auto input = reference_name(t, "${input.")) {
            ctx.inputs.emplace(*input, value.value);
        } else if (is_env_name(t)) {
            // Replaces a variable of the same name that is already in `env`, such as one set by a
            // declared return or by an earlier need.
            env.insert_or_assign(t, value.value);
        } else {
            targets.warn(fmt::format("{} dep export destination `{}` is not a valid env var name or `${{secrets.X}}`/"
                                     "`${{input.X}}` ref — skipping (asset value still reachable via `${{asset.{}.{}}}`)\n",
                                     kl::style::yellow("warn:"), kl::terminal_safe(t), kl::terminal_safe(need),
                                     kl::terminal_safe(t)));
        }
    }
    // Destinations skipped for their form are counted too, since their values did resolve.
    return resolved.size();
}

}  // namespace kl::deploy::needs
