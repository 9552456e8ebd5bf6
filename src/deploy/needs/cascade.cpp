/*
 * Brings up a provider when no running asset serves a need. The acceptable species are tried in
 * order: input values are made up from the template, a nested deploy runs under the species' own
 * name, and a health wait decides whether the option counts as up. The first that does ends the
 * search, and the consumer's provisioning then runs with pauses between attempts. If no option
 * comes up an error is thrown, while provisioning that keeps failing is returned inside the
 * outcome.
 */
#include "deploy/needs/cascade.hpp"

#include <fmt/format.h>

#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "deploy/context/deploy_context.hpp"
#include "corrections/auto_correction.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "eval/eval.hpp"
#include "output/style.hpp"
#include "playbook/v3/validator/needs_checks.hpp"
#include "records/record.hpp"
#include "records/yaml_value.hpp"
#include "secrets/generate.hpp"

namespace kl::deploy::needs {

namespace {

// If inspections took no time, one every 2 seconds up to 60 would make 31 looks at the container,
// the first of them immediate.
constexpr std::chrono::seconds kHealthDeadline{60};
constexpr std::chrono::seconds kHealthPoll{2};
constexpr std::size_t kGeneratedPasswordLength = 32;

// Maps `a` to `z` only, whatever the locale; other bytes, those of UTF-8 sequences included, stay
// as they are.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string render(const std::string& expression, const char* field, const std::string& input,
                   const kl::eval::EvalContext& ctx) {
    auto outcome = kl::eval::interpolate(expression, ctx);
    if (!outcome.ok)
        throw kl::Error(outcome.error.message())
            .context(fmt::format("rendering per_instance.{} for asset input `{}`", field, input));
    return outcome.text;
}

// `seg` must already be upper case. PASSWORD never falls through to the template's default:
// without a per_instance password one is generated, by a separate call for each such input. The
// other segments give nullopt when per_instance has nothing for them.
std::optional<std::string> from_per_instance(const std::string& seg, const std::string& input,
                                             const std::optional<playbook::v3::PerInstance>& pi,
                                             const kl::eval::EvalContext& ctx) {
    if ((seg == "DB" || seg == "DATABASE") && pi && pi->database) return render(*pi->database, "database", input, ctx);
    if (seg == "USER" && pi && pi->user) return render(*pi->user, "user", input, ctx);
    if (seg == "PASSWORD") {
        if (pi && pi->password) return render(*pi->password, "password", input, ctx);
        return kl::secrets::generate_password(kGeneratedPasswordLength);
    }
    return std::nullopt;
}

// A number as the YAML value prints it, not as the template wrote it: an
// integer in decimal digits (0x10 gives "16"), a float in its shortest form
// (1.10 gives "1.1").
std::optional<std::string> scalar_default(const std::optional<records::YamlValue>& value) {
    if (!value) return std::nullopt;
    // Lists, mappings and tagged values have no plain text form here, so they count as no default
    // and synthetic_inputs uses its last resort.
    switch (value->kind()) {
        case records::YamlValue::Kind::sequence:
        case records::YamlValue::Kind::mapping:
        case records::YamlValue::Kind::tagged:
            return std::nullopt;
        case records::YamlValue::Kind::unsigned_int:
            return std::to_string(value->as_u64());
        case records::YamlValue::Kind::signed_int:
            return std::to_string(value->as_i64());
        case records::YamlValue::Kind::floating:
            return records::format_yaml_float(value->as_double());
        default:
            return records::text_form(*value);
    }
}

std::string need_class_name(const playbook::v3::Need& need) {
    return std::string(records::enum_name(need.need_class));
}

// cascade_provision logs this label before it rejects an empty options list, and front() on an
// empty list would be undefined.
std::string options_label(const playbook::v3::Need& need) {
    return need.options.empty() ? std::string("<unknown>") : need.options.front();
}

}  // namespace

KeyValuePairs synthetic_inputs(const playbook::v3::TemplateV3& provider, const std::string& species,
                               const std::optional<playbook::v3::PerInstance>& per_instance,
                               const kl::eval::EvalContext& ctx) {
    KeyValuePairs out;
    for (const auto& [name, input] : provider.config.required) {
        const std::string upper = upper_ascii(name);
        const std::size_t last = upper.rfind('_');
        // Just the part after the last underscore decides: `db_user` gives `USER`, `host` has no
        // underscore and gives `HOST`, while `dbpassword` stays whole and is not taken for a
        // password.
        const std::string seg = last == std::string::npos ? upper : upper.substr(last + 1);
        std::optional<std::string> value = from_per_instance(seg, name, per_instance, ctx);
        if (!value) value = scalar_default(input.default_value);
        // The last resort leaves no required input without a value. A host input gets the species
        // because the nested deploy uses that name as its uid and the health wait inspects it.
        if (!value) value = seg == "USER" ? std::string("admin") : seg == "HOST" ? species : std::string("main");
        out.emplace_back(name, std::move(*value));
    }
    return out;
}

DeployArgs cascade_deploy_args(const DeployArgs& consumer, const std::string& species, KeyValuePairs inputs) {
    // Starts from defaults, not from a copy of the consumer's arguments, so a consumer option that
    // is not named below does not reach the provider. Its inputs and uid in particular must stay
    // out.
    DeployArgs args;
    args.species = species;
    args.instance_uid = species;
    args.input = std::move(inputs);
    args.profile = consumer.profile;
    if (consumer.templates_dir && !consumer.templates_dir->empty()) args.templates_dir = consumer.templates_dir;
    args.source = consumer.source;
    args.channel = consumer.channel;
    args.apply = true;
    args.offline = consumer.offline;
    args.allow_datadir_collision = consumer.allow_datadir_collision;
    args.allow_port_conflict = consumer.allow_port_conflict;
    args.allow_missing_image = consumer.allow_missing_image;
    args.output_format = kl::output::DeployOutputFormat::human;
    return args;
}

void wait_for_asset_health(const std::string& species, const CascadePorts& ports,
                           const std::function<void(std::string_view)>& err) {
    // ports.clock and ports.sleep must agree: if the clock stood still while sleep returned, the
    // deadline would never come.
    const auto deadline = ports.clock() + kHealthDeadline;
    std::string last_status;
    for (;;) {
        kl::docker::TakeoverRun result;
        try {
            result = ports.docker->health_and_status(species);
        } catch (const kl::Error& e) {
            // A failed inspection ends the wait at once and is not polled again; cascade_provision
            // then moves on to the next option.
            throw kl::Error(kl::chain_text(e))
                .context(kl::docker::is_no_answer(e) ? fmt::format("docker inspect failed for `{}`", species)
                                                     : fmt::format("failed to invoke docker inspect on `{}`", species));
        }
        if (!result.success())
            throw kl::Error(fmt::format("docker inspect failed for `{}` (exit {}): {}", species,
                                        result.exit_code >= 0 ? fmt::format("Some({})", result.exit_code) : "None",
                                        kl::trimmed_output(result.err)));
        const std::string text = kl::trimmed_output(result.out);
        // The expected form is `health|state`: `starting|running` splits into `starting` and
        // `running`, and polling goes on. Without a bar the state is empty, so `none` alone is not
        // accepted.
        const std::size_t bar = text.find('|');
        const std::string health = bar == std::string::npos ? text : text.substr(0, bar);
        const std::string state = bar == std::string::npos ? std::string() : text.substr(bar + 1);
        last_status = fmt::format("health={} state={}", health, state);
        if (health == "healthy") {
            err(fmt::format("{} Asset `{}` is healthy.\n", kl::style::bold_green("OK"), species));
            return;
        }
        // With no health check to report, running is the best evidence there is. `none|exited` is
        // not accepted and keeps polling until the deadline.
        if (health == "none" && state == "running") {
            err(fmt::format("{} Asset `{}` is running (no docker HEALTHCHECK declared).\n", kl::style::bold_green("OK"),
                            species));
            return;
        }
        if (health == "unhealthy")
            throw kl::Error(fmt::format("asset `{}` reported unhealthy after cascade deploy — inspect with `docker logs "
                                        "{}` and `docker inspect {}` (container left running for forensics)",
                                        species, species, species));
        // Tested after the status, so the container is inspected at least once and one that turns
        // healthy on the last look still passes. The pause is not cut to the time left, so the
        // wait can overrun the deadline.
        if (ports.clock() >= deadline)
            throw kl::Error(fmt::format("timed out after {}s waiting for asset `{}` to report healthy (last status: "
                                        "`{}`) — inspect with `docker logs {}` (container left running)",
                                        kHealthDeadline.count(), species, last_status, species));
        ports.sleep(kHealthPoll);
    }
}

CascadeOutcome cascade_provision(const std::string& need, const playbook::v3::Need& declared,
                                 const ProvisionRequest& request, const NeedsRun& run) {
    const auto& ports = run.cascade;
    run.err(fmt::format("{} Asset '{}' not found, auto-provisioning (cascade)...\n", kl::style::bold_cyan("→"),
                        options_label(declared)));
    const std::string cascade_context =
        fmt::format("cascade-provisioning asset for need `{}` (class={}, options={})", need, need_class_name(declared),
                    kl::validator::bracketed_names(declared.options));
    if (declared.options.empty())
        throw kl::Error("need has no options — cannot auto-provision").context(cascade_context);

    std::vector<std::string> failures;
    const std::size_t n = declared.options.size();
    std::size_t k = 0;
    bool up = false;
    std::string deployed;
    for (const auto& species : declared.options) {
        ++k;
        // Each option fails on its own: a kl::Error from fetching, rendering, deploying or waiting
        // is noted and the next species is tried. A container that started but never became
        // healthy is not removed here.
        try {
            const auto provider = kl::with_context(fmt::format("failed to fetch asset template `{}` for cascade deploy", species),
                                                   [&] { return ports.fetch_template(species); });
            DeployArgs nested = cascade_deploy_args(
                *run.args, species, synthetic_inputs(provider, species, declared.per_instance, run.context->eval));
            run.err(fmt::format("{} Cascade-deploying asset `{}` (singleton uid={})\n", kl::style::bold_cyan("→"),
                                species, species));
            kl::with_context(fmt::format("cascade deploy of asset `{}` failed", species), [&] { ports.deploy(nested); });
            kl::with_context(fmt::format("waiting for asset `{}` to report healthy", species),
                             [&] { wait_for_asset_health(species, ports, run.err); });
            up = true;
            deployed = species;
            break;
        } catch (const kl::Error& e) {
            run.err(fmt::format("{} cascade de `{}` falhou: {}\n", kl::style::yellow("warn:"), species,
                                kl::chain_text(e)));
            failures.push_back(fmt::format("{}: {}", species, kl::chain_text(e)));
        }
    }
    if (!up)
        throw kl::Error(fmt::format("nenhuma option de `{}` subiu no cascade: {}",
                                    kl::validator::bracketed_names(declared.options), fmt::join(failures, " | ")))
            .context(cascade_context);
    // `k` is the one-based position of the option that came up, so above 1 means the preferred one
    // failed; with three options and the second up, the text reads 2 of 3. Recorded before
    // provisioning, it stands even if that fails later.
    if (k > 1)
        kl::corrections::record_auto_correction(
            {"asset_option_failover", declared.options.front(), kl::corrections::AutoCorrectionOutcome::fixed, 1,
             fmt::format("`{}` não subiu ({}); provisionado `{}` (option {} de {})", declared.options.front(),
                         fmt::join(failures, " | "), deployed, k, n)});

    // One attempt more than there are pauses: three pauses would give four attempts. The last
    // attempt returns before a pause is looked up, which keeps the index in range.
    constexpr std::size_t kAttempts = std::size(kProvisionRetryPauses) + 1;
    for (std::size_t attempt = 1;; ++attempt) {
        try {
            // A container that passed the health wait may still be too early for provisioning, so
            // the same request is repeated unchanged. It may therefore run again after an attempt
            // that failed partway.
            return {run.provision(request, run.context->eval), std::nullopt};
        } catch (const kl::Error& e) {
            // The last error is handed back, not thrown, so the caller can tell a provider that is
            // up but not provisioned from one that never came up.
            if (attempt == kAttempts) return {std::nullopt, e};
            const auto pause = kProvisionRetryPauses[attempt - 1];
            run.err(fmt::format("{} Asset not yet ready (attempt {}/{}): retrying in {}s...\n", kl::style::yellow("…"),
                                attempt, kAttempts, pause.count()));
            ports.sleep(pause);
        }
    }
}

}  // namespace kl::deploy::needs
