/*
 * Runs one diagnosis of a Traefik setup from the command line. run_doctor_traefik asks discovery
 * for the container, settles on a dynamic directory, scans its yml and yaml files, builds a
 * snapshot from the scan and passes that to the checks in a context object. The report then leaves
 * as JSON or goes through render_doctor_text, which takes the label of a check from status_label.
 * The steps depend on each other in that order, and an exception in one of them ends the run
 * before anything is printed.
 */
#include "cli/v2/doctor.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <ostream>

#include "core/error.hpp"
#include "edgewarden/discovery.hpp"
#include "edgewarden/doctor.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

namespace ew = kl::edgewarden;

namespace {

constexpr const char* fallback_dir = "/opt/traefik/dynamic";
constexpr const char* acme_store = "/opt/traefik/acme.json";

// Uses stat, which follows symbolic links, so a link to a missing target counts as absent. Any
// failure gives false, a denied parent directory included, and a plain file passes as well as a
// directory.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string status_label(const ew::CheckReport& entry) {
    auto any = [&](ew::Level level) {
        for (const ew::Finding& f : entry.findings)
            if (f.level == level) return true;
        return false;
    };
    // Skipped is tested before the findings, so a skipped check is not shown as OK for having
    // none. After that the worst level wins: one warning among three info findings gives WARNING.
    if (entry.skipped) return style::dimmed("○ skipped");
    if (entry.findings.empty()) return style::green("✓ OK");
    if (any(ew::Level::critical)) return style::bold(style::red("✗ CRITICAL"));
    if (any(ew::Level::warning)) return style::bold(style::yellow("⚠ WARNING"));
    return style::cyan("\u2139 INFO");
}

}  // namespace

std::string render_doctor_text(const ew::DoctorReport& report, const std::optional<std::string>& container,
                               const std::filesystem::path& dynamic_dir) {
    std::string out = "\n" + style::bold_cyan("Traefik Doctor") + "\n";
    if (container) out += fmt::format("  container: {}\n", *container);
    out += fmt::format("  dynamic_dir: {}\n", dynamic_dir.string());
    out += fmt::format("  schema: {} ({} ms)\n\n", report.schema, report.duration_ms);
    for (const ew::CheckReport& entry : report.checks) {
        out += fmt::format("  [{}] {}\n", status_label(entry), entry.check);
        for (const ew::Finding& f : entry.findings) {
            out += fmt::format("    - {} {}\n", style::dimmed(f.code), f.message);
            if (f.remediation) out += fmt::format("      → {}\n", style::dimmed(*f.remediation));
        }
    }
    out += fmt::format("\n  summary: {} critical, {} warning, {} info\n",
                       style::red(std::to_string(report.summary.critical)),
                       style::yellow(std::to_string(report.summary.warning)),
                       style::cyan(std::to_string(report.summary.info)));
    return out;
}

int run_doctor_traefik(const DoctorTraefik& args, std::ostream& out) {
    // Discovery runs even with an explicit directory: the container's name
    // is shown and handed to the checks.
    std::optional<ew::TraefikInstance> instance = ew::find_traefik_instance();

    // The option's default names the usual directory, so the discovered
    // mount is used only when the operator passes an empty value.
    std::optional<std::filesystem::path> chosen;
    // A path given by the operator is not replaced when it is missing: it stays chosen and fails
    // the test below, without a try at the fallback.
    if (!args.dynamic_dir.empty()) chosen = args.dynamic_dir;
    else if (instance && instance->dynamic_dir) chosen = instance->dynamic_dir;
    else if (path_exists(fallback_dir)) chosen = fallback_dir;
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
    if (instance) ctx.traefik_container = instance->container.name;
    ctx.dynamic_dir = *chosen;
    ctx.acme_json = acme_store;
    // The context holds a plain pointer to this local, so the snapshot has to stay alive until
    // run_doctor has returned.
    ctx.snapshot = &snapshot;
    ctx.fs = fs;
    ctx.clock = clock;
    ew::DoctorReport report = ew::run_doctor(ctx, {args.only, args.skip});

    if (args.json) out << report.to_json_pretty() << "\n";
    else out << render_doctor_text(report, ctx.traefik_container, *chosen);
    out.flush();
    return 0;
}

}  // namespace kl::cli::v2
