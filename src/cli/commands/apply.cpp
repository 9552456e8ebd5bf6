/*
 * Deploys the assets of the server manifest one at a time, in manifest order. For each asset the
 * run fetches its playbook, works out which variables need no question, asks for the others,
 * starts the container and reports the outcome to the server. A deploy that throws `Error` is
 * counted and the loop goes on, while a failed fetch or a question without a terminal leaves the
 * loop at once, with earlier assets already deployed and reported. Fetches go through one helper
 * that checks both the HTTP status and the envelope's own success flag.
 */
#include "cli/commands/apply.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/server_manifest.hpp"
#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "eval/context.hpp"
#include "output/style.hpp"
#include "playbook/v1_playbook.hpp"
#include "prompt/prompt.hpp"
#include "server_ops/executor.hpp"
#include "server_ops/implant.hpp"
#include "wizard/plan.hpp"

namespace kl::cli {

namespace apply {

namespace st = kl::style;
using playbook::v1::EnvVarSpec;
using Print = std::function<void(std::string_view)>;

namespace {

// GET of one server resource: the transport's failure under `fetch_context`,
// a non-2xx status as "API error", the envelope read by `read` under
// `parse_context`. A 2xx envelope that says `success: false` is the server
// refusing: an error with its own words, never a payload to act on.
template <class Read>
auto fetch(const api::ApiClient& client, const std::string& path, const char* fetch_context,
           const char* parse_context, Read read) {
    const http::Response res = with_context(fetch_context, [&] { return client.get(path); });
    if (!res.is_success()) throw Error(fmt::format("API error ({}): {}", res.status, res.body));
    // The status is tested before the body is parsed, so an error page that is not JSON still
    // surfaces as "API error (502): ..." and not as a parse failure.
    auto reply = with_context(parse_context, [&] { return read(res.body); });
    if (!reply.success)
        throw Error(fmt::format("API error ({}): {}", res.status, api::server_message(res.body)));
    return std::move(reply.payload);
}

// Recasts a playbook variable as a wizard input so that the plan builder can classify it. Nothing
// is asked through this form: the questions come from `prompt_playbook_variable`.
wizard::FlatInput flat_input(const std::string& name, const EnvVarSpec& spec, bool required) {
    wizard::FlatInput in;
    in.name = name;
    in.tier = required ? wizard::InputTier::Required : wizard::InputTier::Optional;
    if (!spec.description.empty()) in.help = spec.description;
    in.default_value = spec.default_;
    if (spec.validation) in.validation = wizard::InputValidation{spec.validation, std::nullopt};
    in.secret = spec.secret;
    in.type = spec.secret ? wizard::InputType::Password : wizard::InputType::String;
    return in;
}

// The variables the wizard settles by itself (derived, or seeded and not
// editable) get no question. A plan that cannot be built skips nothing.
std::set<std::string> settled_variables(const playbook::v1::EnvironmentSpec& env) {
    std::vector<wizard::FlatInput> inputs;
    for (const auto& [name, spec] : env.required) inputs.push_back(flat_input(name, spec, true));
    for (const auto& [name, spec] : env.optional) inputs.push_back(flat_input(name, spec, false));
    // The plan is built with an empty second argument and an empty evaluation context, before any
    // question is put, so the outcome depends on the playbook alone and not on earlier answers.
    const wizard::PlanResult result = wizard::build_wizard_plan(inputs, {}, eval::EvalContext{});
    std::set<std::string> settled;
    if (!result.plan) return settled;
    // A derived item counts as settled even if editable; any other item needs both a value and
    // `editable` off. An editable variable with a default is therefore still asked, and so is an
    // unset one.
    for (const wizard::WizardItem& item : result.plan->items)
        if (item.source == wizard::ValueSource::Derived || (item.source != wizard::ValueSource::Unset && !item.editable))
            settled.insert(item.name);
    return settled;
}

// The status is read off `container` alone: a name means "completed", nullopt means "failed". Pass
// a container only for a deploy that succeeded.
void report(const api::ApiClient& client, const std::string& asset, const std::optional<std::string>& container,
            const std::optional<std::string>& error) {
    client.report_deploy_status(asset, container ? "completed" : "failed", container, error);
}

// A plain or yes/no question needs a terminal. Without one the run ends in
// the prompt's own words: the question's rendering would only bury them.
void require_terminal(prompt::Prompt& prompt) {
    if (!prompt.interactive()) throw Error("not a terminal");
}

bool ask_optional(prompt::Prompt& prompt) {
    require_terminal(prompt);
    return prompt::confirm(prompt, "Configure optional variables?", false);
}

}  // namespace

std::string read_masked_input(prompt::Prompt& prompt, std::string_view question) {
    return prompt.secret(question);
}

std::string prompt_playbook_variable(prompt::Prompt& prompt, const Print& print, const std::string& name,
                                     const EnvVarSpec& spec) {
    print(fmt::format("  {} {}\n", st::cyan(terminal_safe(name)),
                      st::dimmed(fmt::format("({})", terminal_safe(spec.description)))));
    // A missing default and an empty one are treated alike from here on, so a secret whose default
    // is "" goes straight to the masked question.
    const std::string fallback = spec.default_.value_or("");
    std::string answer;
    if (!spec.secret) {
        require_terminal(prompt);
        answer = prompt::text(prompt, "    Value", fallback, false);
        // An empty answer takes the default: with "8080" as default, a blank reply yields "8080".
        // A plain variable that has a default can thus not be blanked here.
        if (answer.empty()) answer = fallback;
    } else if (!fallback.empty()) {
        require_terminal(prompt);
        // The question leaves the default's value out, because it is a secret. Declining keeps it
        // unchanged.
        answer = prompt::confirm(prompt, "    Change from default?", false)
                     ? read_masked_input(prompt, "    New value: ")
                     : fallback;
    } else {
        // There is no terminal check on this path: the masked reader takes a line of standard
        // input when there is no terminal, so a secret without a default can be piped in.
        answer = read_masked_input(prompt, "    Value: ");
    }
    // An empty answer skips the pattern, since it means that no value was given. A default that
    // was kept is checked like a typed value.
    if (!answer.empty() && spec.validation) {
        // A pattern that does not compile checks nothing.
        RE2::Options options;
        // RE2 logs patterns it cannot compile by default, which would mix its own message into the
        // operator's dialogue.
        options.set_log_errors(false);
        const RE2 pattern(*spec.validation, options);
        // The match may sit anywhere in the answer: `[0-9]+` accepts "ab1", and only `^[0-9]+$`
        // demands digits throughout.
        if (pattern.ok() && !RE2::PartialMatch(answer, pattern))
            print(fmt::format("    {} Value doesn't match expected pattern: {}\n", st::yellow("Warning:"),
                              terminal_safe(*spec.validation)));
    }
    return answer;
}

// The server's texts (names, descriptions, images, the failure report with
// the container's logs) reach the terminal escaped where they are inserted,
// never as finished lines: those carry this program's colours and breaks.
Answer run(Context& ctx, const Apply&) {
    const Print print = [&](std::string_view text) { ctx.out.text(text); };
    print(st::cyan("Applying server manifest...") + "\n");
    const api::Config config = api::load_config(ctx.roots);
    const api::ApiClient client = ctx.api_client(config);
    if (!ctx.docker->is_available()) {
        print(st::yellow("Docker not available. Checking implant...") + "\n");
        // Runs before the manifest is fetched, so on a host without Docker no asset question
        // appears until this call has returned.
        server_ops::ensure_docker_via_implant(*ctx.docker, client, ctx.roots.home, print);
    }

    const api::Manifest manifest =
        fetch(client, "/api/v1/manifest", "Failed to fetch manifest", "Failed to parse manifest response",
              api::read_manifest_reply);
    print(fmt::format("Server: {} ({})\n", terminal_safe(manifest.name), terminal_safe(manifest.server_id)));
    print(fmt::format("Environment: {}\n", terminal_safe(manifest.environment)));
    print(fmt::format("Assets to deploy: {}\n", manifest.assets.size()));
    if (manifest.assets.empty()) return Answer::text(st::yellow("No assets configured in manifest.") + "\n");

    std::size_t failed = 0;
    for (const api::AssetConfig& asset : manifest.assets) {
        const std::string type = terminal_safe(asset.type);
        print(fmt::format("\n{} Deploying {}...\n", st::blue("→"), type));
        // The raw type goes into the request and is percent-encoded as part of the path. The
        // escaped `type` above is for display only and could name something else.
        const playbook::v1::Playbook pb =
            fetch(client, "/api/v1/playbooks/" + api::percent_encode(asset.type), "Failed to fetch playbook",
                  "Failed to parse playbook response",
                  api::read_playbook_reply);

        print(fmt::format("\n{}\n", st::bold_cyan("Configuration for:")));
        print(fmt::format("  {} ({})\n", terminal_safe(pb.metadata.name), terminal_safe(pb.image)));
        if (!pb.metadata.description.empty())
            print(fmt::format("  {}\n", st::dimmed(terminal_safe(pb.metadata.description))));
        print("\n");

        // Settled names are skipped in both loops below and so never enter `variables`.
        const std::set<std::string> settled = settled_variables(pb.environment);
        server_ops::PlaybookVariables variables;
        if (!pb.environment.required.empty()) {
            print(st::yellow("Required variables:") + "\n");
            for (const auto& [name, spec] : pb.environment.required)
                if (!settled.contains(name))
                    variables[name] = prompt_playbook_variable(*ctx.prompt, print, name, spec);
            print("\n");
        }
        // The emptiness test comes first, so a playbook without optional variables does not need a
        // terminal for this question. Declining leaves every optional variable out of the map,
        // those with defaults included.
        if (!pb.environment.optional.empty() && ask_optional(*ctx.prompt)) {
            print(st::yellow("Optional variables:") + "\n");
            for (const auto& [name, spec] : pb.environment.optional) {
                if (settled.contains(name)) continue;
                std::string answer = prompt_playbook_variable(*ctx.prompt, print, name, spec);
                // An empty answer leaves the key out instead of mapping it to "". Required
                // variables differ: their answer is stored even when it is empty.
                if (!answer.empty()) variables[name] = std::move(answer);
            }
        }

        // One of the two must be set after the try: the failure branch below dereferences `error`
        // whenever `container` is empty.
        std::optional<std::string> container, error;
        try {
            server_ops::HealthWait wait;
            // Only the poll setting is replaced; the rest of `HealthWait` keeps its defaults.
            wait.poll = ctx.waits.apply_health_poll;
            container = server_ops::deploy_playbook_asset(*ctx.docker, asset.role, asset.group, pb, variables, wait);
        } catch (const Error& e) {
            // The line and the report carry the outermost message only.
            error = e.message();
        }
        if (container) {
            print(fmt::format("{} {} deployed as {}\n", st::green("✓"), type, terminal_safe(*container)));
        } else {
            // The report's own lines stay lines; the server gets it as it is.
            print(fmt::format("{} Failed to deploy {}: {}\n", st::red("✗"), type, terminal_safe_lines(*error)));
            ++failed;
        }
        // Sent per asset and not at the end, so earlier outcomes have already gone out if a later
        // asset ends the run. Type and error travel unescaped, because escaping is for the
        // terminal.
        report(client, asset.type, container, error);
    }
    // Thrown only after each asset had its turn: one failure among three gives "1 of 3 assets
    // failed".
    if (failed > 0) throw Error(fmt::format("{} of {} assets failed", failed, manifest.assets.size()));
    return Answer::text(st::green("Manifest applied successfully.") + "\n");
}

}  // namespace apply

}  // namespace kl::cli
