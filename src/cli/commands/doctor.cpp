/*
 * Binds the Traefik diagnosis options, runs the checks and turns their report into the command's
 * answer. `run` looks for a Traefik instance through Docker, settles on one dynamic directory,
 * scans it and builds a typed snapshot from the scan, then passes the directory and the snapshot
 * to `run_doctor` in one context. Discovery comes first because its result feeds both the choice
 * of directory and that context. A failed scan or index ends the command with an error before any
 * check has run, so there is no partial report. Text output goes through `render_text`.
 */
#include "cli/commands/doctor.hpp"

#include <sys/stat.h>

#include <fmt/core.h>
#include <memory>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "cli/proxy_containers.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "edgewarden/discovery.hpp"
#include "edgewarden/doctor.hpp"
#include "output/style.hpp"

namespace kl::cli {

// Both list options are split at commas, so `--only EW-YAML,EW-DUPL` arrives as two entries in
// `only`.
template <class B>
void fields(B& b, DoctorTraefik& r) {
    b.field(r.only, option("only").delimited(',').with_help(
                        "Run only the listed checks (comma-separated, e.g. `EW-YAML,EW-DUPL`)"));
    b.field(r.skip, option("skip").delimited(',').with_help("Skip the listed checks (comma-separated)"));
    // This default, the initialiser in `DoctorTraefik` and `fallback_dir` below spell the same
    // path; change them together.
    b.field(r.dynamic_dir, option("dynamic_dir").with_default("/opt/traefik/dynamic").with_help(
                               "Dynamic dir path (default: /opt/traefik/dynamic)"));
    b.field(r.json, option("json").with_help("Output in JSON format"));
}

KL_CLI_ARGS(DoctorTraefik);

namespace doctor {

void define(argparse::Command& cmd) {
    define_args<DoctorTraefik>(cmd);
    cmd.long_about =
        "Run diagnostic checks against the local Traefik installation.\n\nUses the in-house Traefik analysis library "
        "`edgewarden` to evaluate the current state of Traefik (dynamic dir, YAML parseability, dangling refs, "
        "duplicates, TLS cert expiry, etc.) and surface findings with stable codes (EW-DUPL, EW-DANGLING, "
        "EW-DYNDIR, ...).";
}


namespace ew = kl::edgewarden;

namespace {

constexpr const char* fallback_dir = "/opt/traefik/dynamic";
constexpr const char* acme_store = "/opt/traefik/acme.json";

// Follows symbolic links, so a dangling link counts as missing. Any failure of `stat` gives false,
// a parent directory that may not be searched included.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Shows the worst level among the findings, which is why the tests run from critical down: one
// info and one warning give WARNING. Findings that are neither critical nor warning fall through
// to INFO.
std::string status_label(const ew::CheckReport& entry) {
    auto any = [&](ew::Level level) {
        for (const ew::Finding& f : entry.findings)
            if (f.level == level) return true;
        return false;
    };
    // Tested before the empty list, because a skipped check without findings would otherwise read
    // as OK.
    if (entry.skipped) return style::dimmed("○ skipped");
    if (entry.findings.empty()) return style::green("✓ OK");
    if (any(ew::Level::critical)) return style::bold(style::red("✗ CRITICAL"));
    if (any(ew::Level::warning)) return style::bold(style::yellow("⚠ WARNING"));
    return style::cyan("\u2139 INFO");
}

}  // namespace

std::string render_text(const ew::DoctorReport& report, const std::optional<std::string>& container,
                        const std::filesystem::path& dynamic_dir) {
    // Names and messages come from the host's files and containers: their
    // control characters are escaped so that they cannot drive the terminal.
    std::string out = "\n" + style::bold_cyan("Traefik Doctor") + "\n";
    if (container) out += fmt::format("  container: {}\n", kl::terminal_safe(*container));
    out += fmt::format("  dynamic_dir: {}\n", kl::terminal_safe(dynamic_dir.string()));
    out += fmt::format("  schema: {} ({} ms)\n\n", report.schema, report.duration_ms);
    for (const ew::CheckReport& entry : report.checks) {
        out += fmt::format("  [{}] {}\n", status_label(entry), entry.check);
        for (const ew::Finding& f : entry.findings) {
            out += fmt::format("    - {} {}\n", style::dimmed(f.code), kl::terminal_safe(f.message));
            // The text is escaped first and styled second; in the other order the escaping would
            // also hit the control sequences that styling may add.
            if (f.remediation) out += fmt::format("      → {}\n", style::dimmed(kl::terminal_safe(*f.remediation)));
        }
    }
    out += fmt::format("\n  summary: {} critical, {} warning, {} info\n",
                       style::red(std::to_string(report.summary.critical)),
                       style::yellow(std::to_string(report.summary.warning)),
                       style::cyan(std::to_string(report.summary.info)));
    return out;
}

Answer run(Context& context, const DoctorTraefik& args) {
    // Discovery runs even with an explicit directory: the container's name
    // is shown and handed to the checks.
    RuntimeContainerSource containers(*context.docker);
    std::optional<ew::TraefikInstance> instance = ew::find_traefik_instance(containers);

    // The option's default names the usual directory, so the discovered
    // mount is used only when the operator passes an empty value.
    std::optional<std::filesystem::path> chosen;
    if (!args.dynamic_dir.empty()) chosen = args.dynamic_dir;
    else if (instance && instance->dynamic_dir) chosen = instance->dynamic_dir;
    else if (path_exists(fallback_dir)) chosen = fallback_dir;
    // The winner is tested whatever its source, since a typed path or a mount reported for the
    // container may not exist on this host. Only the fallback has already passed this test.
    if (!chosen || !path_exists(*chosen))
        throw kl::Error(
            "No Traefik dynamic dir found.\nTried: discovery via Docker + /opt/traefik/dynamic fallback.\nPass "
            "--dynamic-dir <path> to override.");

    auto fs = std::make_shared<const ew::RealFs>();
    auto clock = std::make_shared<const ew::SystemClock>();
    ew::DynamicDirScan scan = kl::with_context("failed to scan traefik dynamic dir: " + chosen->string(),
                                               [&] { return ew::scan_dynamic_dir(fs, *chosen, {"yml", "yaml"}); });
    ew::Snapshot snapshot =
        kl::with_context("failed to build typed config index", [&] { return ew::load_snapshot(scan); });

    ew::DoctorCtx ctx;
    // Stays unset when discovery found nothing, and `render_text` then leaves out the container
    // line.
    if (instance) ctx.traefik_container = instance->container.name;
    ctx.dynamic_dir = *chosen;
    ctx.acme_json = acme_store;
    // The context borrows the snapshot by address, so `snapshot` must stay alive and in place
    // until `run_doctor` returns.
    ctx.snapshot = &snapshot;
    ctx.fs = fs;
    ctx.clock = clock;
    ew::DoctorReport report = ew::run_doctor(ctx, {args.only, args.skip});

    // The report is the answer in every output format: its own JSON with
    // --json, never an envelope.
    if (args.json) return Answer::text(report.to_json_pretty() + "\n");
    return Answer::text(render_text(report, ctx.traefik_container, *chosen));
}

}  // namespace doctor

}  // namespace kl::cli
