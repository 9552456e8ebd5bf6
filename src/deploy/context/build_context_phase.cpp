/*
 * Runs the steps of the context build in an order where later ones rely on earlier ones. Secret
 * inputs given as arguments are masked first, then the base context is built, self values and
 * first_deploy are added, and secrets are resolved into the same context. The conditional
 * environment comes last because its conditions are evaluated against that completed context. The
 * redaction list grows along the way and is handed to the reporter again after each addition.
 */
#include "deploy/context/build_context_phase.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/terminal_safe.hpp"
#include "deploy/context/secret_resolution.hpp"
#include "deploy/context/self_namespace.hpp"
#include "deploy/reporter.hpp"
#include "manifest/run_record.hpp"
#include "output/style.hpp"
#include "playbook/v3/conditional/evaluator.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/wizard_inputs.hpp"

namespace kl::deploy {

void add_redactions(DeployContext& ctx, PhaseReporter* reporter, const std::vector<std::string>& values) {
    for (const auto& value : values)
        if (std::find(ctx.redactions.begin(), ctx.redactions.end(), value) == ctx.redactions.end())
            ctx.redactions.push_back(value);
    if (reporter) reporter->set_redactions(ctx.redactions);
}

namespace {

// The inputs declared `secret: true` or `type: password`: their values are
// masked like the resolved secrets wherever a text leaves the process.
std::set<std::string> secret_input_names(const playbook::v3::TemplateV3& tpl) {
    std::set<std::string> names;
    for (const auto& input : playbook::v3::wizard_inputs(tpl.config))
        if (input.secret || input.type == wizard::InputType::Password) names.insert(input.name);
    return names;
}

}  // namespace

DeployContext run_build_context(const playbook::v3::TemplateV3& tpl, const BuildContextRun& run) {
    const std::set<std::string> secret_inputs = secret_input_names(tpl);
    // Masked from here on: building the context may fail over a value.
    std::vector<std::string> given_secrets;
    for (const auto& [name, value] : run.args.inputs)
        if (secret_inputs.count(name)) given_secrets.push_back(value);
    if (run.reporter && !given_secrets.empty()) {
        // No context exists yet, so the values are appended to a copy of the reporter's own list,
        // keeping what it already masks.
        std::vector<std::string> masked = run.reporter->redactions();
        masked.insert(masked.end(), given_secrets.begin(), given_secrets.end());
        run.reporter->set_redactions(std::move(masked));
    }

    DeployContext ctx = build_deploy_context(tpl, run.args, run.host);
    add_redactions(ctx, run.reporter, given_secrets);
    fill_self_namespace(ctx.eval, tpl, run.args.instance_uid);
    // A plan without a record counts as a first deploy, and so does a record without last_good.
    const bool first_deploy = run.record == nullptr || !(*run.record)->last_good.has_value();
    ctx.eval.context_values.insert_or_assign("first_deploy", eval::EvalValue::boolean(first_deploy));

    resolve_secrets(ctx, tpl, SecretStoreView{run.secrets_root, run.args.instance_uid, run.apply});

    if (run.record != nullptr) {
        const std::set<std::string> placeholders(ctx.placeholder_secrets.begin(), ctx.placeholder_secrets.end());
        // The record is written only when the set differs, and the whole set is replaced, so a
        // secret that is no longer a placeholder drops out.
        if (placeholders != (*run.record)->placeholder_secrets)
            kl::with_context("persisting placeholder_secrets in the deploy-record", [&] {
                run.record->save([&](manifest::DeployRecord& r) { r.placeholder_secrets = placeholders; });
            });
    }

    std::vector<std::string> secret_values;
    secret_values.reserve(ctx.eval.secrets.size());
    for (const auto& [name, value] : ctx.eval.secrets) secret_values.push_back(value);
    // Read from the context this time: a secret input may have got its value from a default or a
    // derivation, which given_secrets does not cover. Repeats are dropped by add_redactions.
    for (const auto& name : secret_inputs)
        if (auto it = ctx.eval.inputs.find(name); it != ctx.eval.inputs.end()) secret_values.push_back(it->second);
    add_redactions(ctx, run.reporter, secret_values);

    if (tpl.runtime && !tpl.runtime->conditional_env.empty()) {
        conditional::ConditionalEnvOutcome resolved = kl::with_context(
            "failed to evaluate conditional_env",
            [&] { return conditional::resolve_conditional_env(tpl.runtime->conditional_env, ctx.eval); });
        ctx.conditional_env = std::move(resolved.env);
        // In other formats the warnings are dropped here, while the resolved values are kept all
        // the same.
        if (run.format == kl::output::DeployOutputFormat::human) {
            // A warning quotes the template's `when` text and env keys.
            for (const auto& warning : resolved.warnings) {
                const std::string line =
                    fmt::format("{} {}\n", kl::style::yellow("warn:"), kl::terminal_safe(warning));
                run.write_stderr(line);
            }
        }
    }
    return ctx;
}

}  // namespace kl::deploy
