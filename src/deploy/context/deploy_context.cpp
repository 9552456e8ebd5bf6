/*
 * Assembles the values that a deploy's references resolve against, starting from the template and
 * the command line. Inputs are laid down in layers: defaults, then arguments, then derivations,
 * with input_sources kept beside them so that a derivation can tell a user's value from a default
 * and leave it alone. The instance, host and environment values are filled in before derivation,
 * because derive expressions are interpolated against the same context. Required inputs are
 * checked at the end, when it is settled which ones have a value.
 */
#include "deploy/context/deploy_context.hpp"

#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/arch.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "deploy/context/self_namespace.hpp"
#include "eval/condition.hpp"
#include "eval/eval.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/wizard_inputs.hpp"
#include "wizard/order.hpp"

extern char** environ;

namespace kl::deploy {

namespace v3 = kl::playbook::v3;

const char* input_source_name(InputSource source) {
    switch (source) {
        case InputSource::template_default: return "template default";
        case InputSource::command_line: return "command line";
        case InputSource::derived: return "derived";
        case InputSource::cleared: return "cleared";
    }
    return "?";
}

namespace {

// A machine id file is only ever a short line; anything it cannot give as
// text counts as blank.
constexpr std::size_t kMachineIdMaxBytes = 4096;

std::string trimmed(std::string_view text) { return std::string(kl::trim_unicode_whitespace(text)); }

// A value that is not UTF-8 is treated like an unset variable.
std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !kl::is_valid_utf8(raw)) return std::nullopt;
    return std::string(raw);
}

// The environment override wins unless it is blank; then the files are tried in order and the
// first with text decides. When none has any, the result is an empty string.
std::string machine_id(const HostSources& host) {
    if (auto id = env_text("KESTROLANE_MACHINE_ID")) {
        std::string text = trimmed(*id);
        if (!text.empty()) return text;
    }
    for (const auto& file : host.machine_id_files) {
        try {
            auto content = kl::read_regular_file(file, kMachineIdMaxBytes);
            if (!content || !kl::is_valid_utf8(*content)) continue;
            std::string text = trimmed(*content);
            if (!text.empty()) return text;
        } catch (const std::exception&) {
            // unreadable: blank
        }
    }
    return {};
}

// The process environment as text; a variable whose name or value is not
// UTF-8 cannot be referred to as text and is left out.
eval::TextMap environment_snapshot() {
    eval::TextMap env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view name = item.substr(0, eq);
        // The split is at the first equals sign, so A=b=c gives A the value b=c.
        std::string_view value = item.substr(eq + 1);
        if (!kl::is_valid_utf8(name) || !kl::is_valid_utf8(value)) continue;
        env.emplace(std::string(name), std::string(value));
    }
    return env;
}

// Spells the UTC offset in digits: a text ending in 10:00:00Z ends in 10:00:00+00:00 instead.
std::string deployed_at(kl::time::Timestamp now) {
    std::string text = kl::time::rfc3339(now);
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// Both maps change together, since derive_inputs relies on the source to decide whether a value
// may be replaced.
void set_input(DeployContext& ctx, const std::string& name, std::string value, InputSource source) {
    ctx.eval.inputs.insert_or_assign(name, std::move(value));
    ctx.input_sources.insert_or_assign(name, source);
}

// Derived inputs in dependency order, each evaluated against the context as
// the earlier ones left it.
void derive_inputs(DeployContext& ctx, const v3::TemplateV3& tpl, const std::vector<wizard::FlatInput>& flat) {
    const wizard::OrderResult ordered = wizard::order_derived_inputs(wizard::build_derive_graph(flat));
    if (ordered.error)
        throw kl::Error(
            fmt::format("invalid derive graph in template `{}`: {}", tpl.identity.slug, ordered.error->message()));

    std::unordered_map<std::string, std::string> expressions;
    for (const auto& in : flat)
        if (in.derive) expressions.insert_or_assign(in.name, *in.derive);

    // A name declared in two input maps appears twice in the order; only its
    // last place comes after everything it refers to.
    std::unordered_map<std::string, std::size_t> last_place;
    // Later indexes overwrite earlier ones: for the order a, b, a the place kept for a is 2, and
    // the loop below skips index 0.
    for (std::size_t i = 0; i < ordered.order.size(); ++i) last_place[ordered.order[i]] = i;

    for (std::size_t i = 0; i < ordered.order.size(); ++i) {
        const std::string& name = ordered.order[i];
        if (last_place[name] != i) continue;
        auto expression = expressions.find(name);
        if (expression == expressions.end()) continue;
        auto source = ctx.input_sources.find(name);
        if (source != ctx.input_sources.end() && source->second == InputSource::command_line) continue;

        eval::TextOutcome result = eval::interpolate(expression->second, ctx.eval);
        if (result.ok && !result.text.empty()) {
            set_input(ctx, name, std::move(result.text), InputSource::derived);
        } else {
            // A derivation that fails or comes out empty also removes the template default. The
            // input then counts as missing for later expressions and for check_required_inputs,
            // while its source still shows that it was cleared.
            ctx.eval.inputs.erase(name);
            ctx.input_sources.insert_or_assign(name, InputSource::cleared);
        }
    }
}

void check_required_inputs(const DeployContext& ctx, const std::vector<wizard::FlatInput>& flat) {
    std::vector<std::string> missing;
    for (const auto& in : flat) {
        // Presence is tested, not content: an empty value from the command line satisfies the
        // requirement.
        if (in.tier != wizard::InputTier::Required || ctx.eval.inputs.count(in.name)) continue;
        if (in.when) {
            eval::RenderOutcome gate = eval::render_reflang(ctx.eval, *in.when);
            // A gate that cannot be rendered is treated like a false one, so the input is not
            // demanded.
            if (!gate.ok || !eval::condition_is_true(gate.text)) continue;
        }
        missing.push_back(in.name);
    }
    if (missing.empty()) return;
    throw kl::Error(fmt::format(
        "missing required input(s): {} — pass with --input KEY=VALUE or declare a default in config.required",
        fmt::join(missing, ", ")));
}

}  // namespace

DeployContext build_deploy_context(const v3::TemplateV3& tpl, const ContextArgs& args, const HostSources& host) {
    DeployContext ctx;
    const std::vector<wizard::FlatInput> flat = v3::wizard_inputs(tpl.config);

    for (const auto& in : flat)
        if (in.default_value) set_input(ctx, in.name, *in.default_value, InputSource::template_default);
    // Applied in order, so a repeated key keeps its last value: PORT=80 followed by PORT=81 leaves
    // 81.
    for (const auto& [key, value] : args.inputs) set_input(ctx, key, value, InputSource::command_line);

    eval::EvalContext& e = ctx.eval;
    e.instance_uid = args.instance_uid;
    e.deployed_at = deployed_at(host.clock());
    e.app_version = tpl.identity.app_version;
    e.species = tpl.identity.slug;
    e.container_name = args.instance_uid;
    e.container_network = main_network_name(tpl);

    // An empty HOSTNAME stays empty; the fallback covers an unset or non-UTF-8 one.
    e.hostname = env_text("HOSTNAME").value_or("unknown");
    e.host_ip.clear();
    e.host_id = machine_id(host);
    e.arch = std::string(kl::build_architecture());
    e.memory_mb = 0;
    e.cpus = 0;

    e.env = environment_snapshot();

    // Must follow the assignments above, which expressions may refer to, and precede the check
    // below, because deriving can both supply and clear a required input.
    derive_inputs(ctx, tpl, flat);
    check_required_inputs(ctx, flat);
    return ctx;
}

}  // namespace kl::deploy
