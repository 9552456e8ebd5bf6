/*
 * Runs one named action of a template inside a container and tells the user how it went. The
 * command line is bound to the arguments first; then the run loads the configuration, parses the
 * parameters, resolves the template for the target, picks the action and its container, asks about
 * dangerous actions, executes, and tries to report the result to the API. In the human format text
 * goes out step by step as the work proceeds, while the other formats get a single envelope at the
 * end. A problem met before execution is thrown, whereas an action that ran and failed still
 * yields its answer, with the failure attached to it.
 */
#include "cli/commands/run.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "actions/executor.hpp"
#include "actions/target.hpp"
#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "output/envelope.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "records/record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Run& r) {
    b.field(r.action, positional("action").with_help(
                          "Action slug to execute (e.g. dump-database, restart, clear-cache)"));
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    // The member is `params` but the flag is `--set` or `-s`; each occurrence adds one KEY=VALUE
    // string, which is split only when the command runs.
    b.field(r.params, option("params").with_long("set").with_short('s').with_value_name("KEY=VALUE").with_help(
                          "Action parameters (repeatable)"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
    b.field(r.force, option("force").with_help("Skip confirmation for dangerous actions"));
}

KL_CLI_ARGS(Run);

namespace run {

void define(argparse::Command& cmd) {
    define_args<Run>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane run dump-database --target mysql kestrolane run restart --target "
                                   "kl_mysql_abc123 kestrolane run create-database --target mysql --set db_name=blog "
                                   "kestrolane run clear-cache --target wordpress");
}

}  // namespace run

}  // namespace kl::cli

// ---------------------------------------------------------------------------
// Running the action.

namespace kl::cli {

// `completed` and `failed` follow the success flag of the executed action. `skipped` means nothing
// was executed: a dangerous action was requested without `--force` in a machine format.
enum class RunOutcome { completed, failed, skipped };
KL_ENUM(RunOutcome, "RunResult", {RunOutcome::completed, "completed"}, {RunOutcome::failed, "failed"},
        {RunOutcome::skipped, "skipped"});

struct RunArtifact {
    std::string type = "file";
    std::string path;
};
KL_RECORD(RunArtifact, "RunArtifact", KL_FIELD("type", type), KL_FIELD("path", path));

// What the machine formats show of a run. A skipped run fills only target, action, result and
// message, so its exit code stays 0 and its duration 0; `result` has to be read before
// `exit_code`.
struct RunData {
    std::string target;  // the container the action ran in
    std::string action;
    RunOutcome result = RunOutcome::completed;
    // Wall time of the execution alone, without template lookup, confirmation or reporting.
    std::uint64_t duration_ms = 0;
    std::vector<RunArtifact> artifacts;
    // Standard output cut to its last 4096 characters, or the error output when standard output is
    // empty.
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<std::string> message;
};
KL_RECORD(RunData, "RunData",
          KL_FIELD("target", target),
          KL_FIELD("action", action),
          KL_FIELD("result", result),
          KL_FIELD("duration_ms", duration_ms),
          KL_FIELD("artifacts", artifacts).with_default().omit_if_empty(),
          KL_FIELD("output", output),
          KL_FIELD("exit_code", exit_code),
          KL_FIELD("message", message).omit_if_absent());

namespace run {

namespace {

constinit kl::log::Logger run_log{"kestrolane::cli::v2::run"};

// Counted in code points, not bytes, so the kept UTF-8 text can take up to 16384 bytes.
constexpr std::size_t kKeptOutputChars = 4096;

// Splits each string at its first '=', so `a=b=c` gives key `a` with value `b=c`, and `k=` gives
// an empty value. When a key is repeated the last one wins. A string without '=' throws.
std::map<std::string, std::string> parameter_map(const std::vector<std::string>& sets) {
    std::map<std::string, std::string> out;
    for (const std::string& s : sets) {
        std::size_t eq = s.find('=');
        if (eq == std::string::npos) throw kl::Error(fmt::format("Invalid parameter format '{}'. Use KEY=VALUE.", s));
        out.insert_or_assign(s.substr(0, eq), s.substr(eq + 1));
    }
    return out;
}

// Whether Docker has a container of exactly this name. A Docker that
// cannot tell (down, silent, refusing) ends the search with its own words:
// a container it did not answer for is never taken as missing.
bool exists(Context& ctx, const std::string& name) {
    if (!docker::is_probe_name(name)) return false;  // no container carries such a name
    try {
        return ctx.docker->container_exists(name);
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to search for container");
    }
}

// Name on the first line of the listing, or nothing when no container matches. `docker ps` without
// `-a` lists running containers only, so a stopped one is not found by label. Several matches are
// not an error: `a\nb` gives `a`.
std::optional<std::string> first_listed(Context& ctx, const std::string& filter) {
    ProcessResult r = ctx.docker->run_command_line({"ps", "--filter", filter, "--format", "{{.Names}}"},
                                                   docker::CallLimits::query);
    // A listing Docker did not give lists nothing only by guess: its error,
    // or its silence, ends the search.
    if (r.timed_out) throw kl::Error("Timeout error");
    if (!r.success()) {
        // Docker's own error text is preferred; the fallback names the filter so that the message
        // is never empty.
        const std::string err = docker::trim(utf8_lossy(r.err));
        throw kl::Error(err.empty() ? fmt::format("docker ps --filter {} failed", filter) : err);
    }
    std::string text = docker::trim(utf8_lossy(r.out));
    if (text.empty()) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

// The order of the lookups is their precedence, and the first hit ends the search. For target
// `mysql` and component `db` it tries the name `mysql_db`, then the name `mysql`, then the
// `kl_type` label, then the `qvr.labels/species` label. A lookup that throws stops the search
// instead of falling through to the next one.
std::string find_container(Context& ctx, const std::string& target, const playbook::ActionSpec& action) {
    if (action.component) {
        std::string name = fmt::format("{}_{}", target, *action.component);
        if (exists(ctx, name)) return name;
    }
    if (exists(ctx, target)) return target;
    std::optional<std::string> found;
    try {
        found = first_listed(ctx, "label=kl_type=" + target);
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to search for container");
    }
    if (found) return *found;
    if ((found = first_listed(ctx, "label=qvr.labels/species=" + target))) return *found;
    throw kl::Error(fmt::format(
        "Container '{}' not found. Provide a container name or species (kl_type label).", kl::terminal_safe(target)));
}

// The last kKeptOutputChars characters (code points) of `text`, after a
// truncation line, when it holds more.
std::string shortened(const std::string& text) {
    std::size_t chars = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        --pos;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the loop
        // can stop only on a first byte and the cut never splits a character. With 5000 ASCII
        // characters it stops at position 904, which leaves the last 4096.
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80 && ++chars == kKeptOutputChars) break;
    }
    if (chars < kKeptOutputChars) return text;
    // `pos` starts the 4096th character from the end; more text before it?
    if (pos == 0) return text;
    return "...[truncated]...\n" + text.substr(pos);
}

// The file the action declares as its saved output, if any. The path is looked up on the machine
// running this command, not in the container.
std::vector<RunArtifact> artifacts_of(const playbook::ActionSpec& action) {
    if (!action.output || !action.output->save_to || action.output->save_to->empty()) return {};
    const std::string& path = *action.output->save_to;
    std::error_code ec;
    // A path that still holds template markers cannot be checked on disk, so it is listed as
    // written. Any other path is listed only if it exists; the `error_code` overload makes a
    // failed lookup count as absent instead of throwing.
    if (path.find("{{") != std::string::npos || path.find("{%") != std::string::npos ||
        std::filesystem::exists(path, ec))
        return {RunArtifact{"file", path}};
    return {};
}

// A yes-or-no question without a default: asked again until answered.
bool proceed(prompt::Prompt& p) {
    for (;;) {
        std::string answer = p.line("Do you want to proceed? [y/n] ");
        std::string word;
        // Blanks are dropped and case is ignored, so ` Yes ` counts as `yes`. The cast to unsigned
        // char is needed because `tolower` is undefined for negative values. An empty line matches
        // neither answer and repeats the question.
        for (char c : answer)
            if (c != ' ' && c != '\t') word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (word == "y" || word == "yes") return true;
        if (word == "n" || word == "no") return false;
    }
}

// The run's envelope; the machine formats are the only ones that show it.
Answer envelope_answer(const RunData& data) { return Answer::payload("run", records::to_yaml_value(data), nullptr); }

}  // namespace

Answer run(Context& ctx, const Run& args) {
    const bool human = ctx.format == output::OutputFormat::human;
    api::Config config;
    try {
        config = api::load_config(ctx.roots);
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to load config. Run 'kestrolane init' first.");
    }
    // Parsed before the template is resolved, so a malformed `--set` fails before that work
    // starts.
    std::map<std::string, std::string> params = parameter_map(args.params);

    kl::actions::TargetTemplate resolved = kl::actions::resolve_target_template(
        *ctx.docker, args.target, config, ctx.roots,
        args.source == TemplateSource::local ? kl::actions::ActionSource::local : kl::actions::ActionSource::remote,
        ctx.api_client);
    auto found = std::find_if(resolved.actions.begin(), resolved.actions.end(),
                              [&](const playbook::ActionSpec& a) { return a.slug == args.action; });
    if (found == resolved.actions.end())
        throw kl::Error(fmt::format("Action '{}' not found for species '{}'. Use 'kestrolane run --help' for usage.",
                                    kl::terminal_safe(args.action), kl::terminal_safe(resolved.species)));
    // A reference into `resolved.actions`: `resolved` must stay alive and unchanged until the
    // artifacts are read near the end.
    const playbook::ActionSpec& action = *found;
    // Done after the action is chosen, because the action's component decides which name is tried
    // first.
    const std::string container = find_container(ctx, args.target, action);

    if (human)
        ctx.out.text(fmt::format("{} {} on {}\n", style::cyan("Running action"),
                                 style::bold(style::yellow(kl::terminal_safe(args.action))),
                                 style::green(kl::terminal_safe(container))));

    // The last gate before execution. `--force` passes it in every format. Without it the machine
    // formats cannot ask, so they return a `skipped` envelope that carries no failure; the human
    // format asks, and a "no" returns before anything is executed or reported.
    if (action.dangerous && !args.force) {
        if (!human) {
            RunData skipped;
            skipped.target = container;
            skipped.action = args.action;
            skipped.result = RunOutcome::skipped;
            skipped.message = "dangerous action requires --force in non-interactive mode";
            return envelope_answer(skipped);
        }
        ctx.out.text(fmt::format("\n{} This action is marked as {}.\n  {}\n", style::bold_red("WARNING:"),
                                 style::red("dangerous"), kl::terminal_safe(action.description)));
        if (!proceed(*ctx.prompt)) return Answer::text(style::yellow("Cancelled.") + "\n");
    }

    // A steady clock, so a change of the system time during the action cannot distort the
    // duration.
    auto start = std::chrono::steady_clock::now();
    kl::actions::ActionResult result = kl::actions::execute_action(*ctx.docker, container, action, params);
    auto duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    Answer answer;
    if (human) {
        std::string text = result.success
                               ? fmt::format("\n{} Action completed (exit code: {})\n", style::bold_green("SUCCESS"),
                                             result.exit_code)
                               : fmt::format("\n{} Action failed (exit code: {})\n", style::bold_red("FAILED"),
                                             result.exit_code);
        // What the container wrote is outside text: shown line by line with
        // its controls escaped, its line feeds and tabs as they are.
        if (result.large_output) {
            // Too large to hold: shown as it is read back, piece by piece.
            ctx.out.text(text + fmt::format("\n{}\n", style::cyan("Output:")));
            // The heading has to be written out before this call, since the pieces go straight to
            // the output and would otherwise appear above it.
            kl::actions::for_each_output_piece(
                result, [&](std::string_view piece) { ctx.out.text(kl::terminal_safe_lines(piece)); });
            // The status line and heading are already out; starting over with a line feed ends the
            // streamed output and keeps them from being printed twice.
            text = "\n";
        } else if (!result.output.empty()) {
            text += fmt::format("\n{}\n{}\n", style::cyan("Output:"), kl::terminal_safe_lines(result.output));
        }
        if (!result.error_output.empty())
            text += fmt::format("\n{}\n{}\n", style::red("Errors:"), kl::terminal_safe_lines(result.error_output));
        // Shown now, before the report: a slow or silent server never
        // holds back what the action did.
        ctx.out.text(text);
        // The text is already written, so this answer only stands in for it and can still carry
        // the failure set at the end.
        answer = Answer::shown();
    }

    std::optional<api::ApiClient> client;
    try {
        client.emplace(ctx.api_client(config));
    } catch (const kl::Error&) {
        // No usable address or key: the run is not reported, as documented.
    }
    if (client) {
        try {
            kl::actions::report_action_result(*client, "cli-local", result);
        } catch (const kl::Error&) {
            // Reporting is best effort: a failure here goes to the debug log and changes neither
            // the answer nor the outcome of the command.
            run_log->debug("Could not report action result to API: {}", "Failed to report action result to API");
        }
    }

    if (!human) {
        RunData data;
        data.target = container;
        data.action = args.action;
        data.result = result.success ? RunOutcome::completed : RunOutcome::failed;
        data.duration_ms = duration_ms;
        data.artifacts = artifacts_of(action);
        // A large output holds more than the characters kept of it.
        data.output = result.large_output ? shortened(result.large_output->tail)
                                          : shortened(result.output.empty() ? result.error_output : result.output);
        data.exit_code = result.exit_code;
        answer = envelope_answer(data);
    }
    // Attached in both formats rather than thrown, because throwing here would lose the envelope
    // that describes the failed run.
    if (!result.success)
        answer.then_fail = std::make_shared<const kl::Error>(
            fmt::format("Action '{}' failed with exit code {}", args.action, result.exit_code));
    return answer;
}

}  // namespace run
}  // namespace kl::cli
