/*
 * Examines the container behind each listed manifest and turns Docker's answers into one status
 * record per instance, shown either as a serialized payload or as a coloured text report. `run`
 * gives up early when Docker is not available; otherwise it passes each entry through
 * `collect_instance_status`, which hands a missing container to `missing_container` and an
 * existing one to `classify` and the two parsers. One StatusTally goes by reference through the
 * whole loop, so the summary can only be built once the loop has ended. Readings are text from
 * Docker, and one that fails leaves its own field at a default while the rest of the record is
 * still filled.
 */
#include "cli/commands/status.hpp"

#include <fmt/core.h>

#include <charconv>

#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "cli/deploy_records_hint.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8_chars.hpp"
#include "core/text_lines.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "output/error_code.hpp"
#include "output/output_error.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::cli::status {

KL_DEFINE_RECORD(StatusTemplateRef, "StatusTemplateRef", KL_FIELD("id", id), KL_FIELD("version", version));
KL_DEFINE_RECORD(VolumeStatus, "VolumeStatus",
    KL_FIELD("name", name),
    KL_FIELD("docker_name", docker_name),
    KL_FIELD("container_path", container_path),
    KL_FIELD("volume_type", volume_type),
    KL_FIELD("exists", exists),
    KL_FIELD("size_bytes", size_bytes).omit_if_absent(),
    KL_FIELD("persistent", persistent));
KL_DEFINE_RECORD(NetworkStatus, "NetworkStatus",
    KL_FIELD("name", name),
    KL_FIELD("attached", attached),
    KL_FIELD("missing", missing).with_default().omit_if_empty());
// An unpublished port has no host_port key at all; `accessible` is false for it, so a reader need
// not test for the key.
KL_DEFINE_RECORD(PortStatus, "PortStatus",
    KL_FIELD("container_port", container_port),
    KL_FIELD("host_port", host_port).omit_if_absent(),
    KL_FIELD("protocol", protocol),
    KL_FIELD("accessible", accessible));
KL_DEFINE_RECORD(StatusIssue, "StatusIssue",
    KL_FIELD("severity", severity),
    KL_FIELD("code", code),
    KL_FIELD("message", message),
    KL_FIELD("suggested_action", suggested_action).omit_if_absent());
// The member is `template_` because `template` is a C++ keyword; the serialized key has no
// underscore. The `health` key is absent when the container reports no health check.
KL_DEFINE_RECORD(InstanceStatus, "InstanceStatus",
    KL_FIELD("instance_id", instance_id),
    KL_FIELD("species", species),
    KL_FIELD("container_name", container_name),
    KL_FIELD("status", status),
    KL_FIELD("health", health).omit_if_absent(),
    KL_FIELD("image", image),
    KL_FIELD("template", template_),
    KL_FIELD("volumes", volumes),
    KL_FIELD("network", network),
    KL_FIELD("ports", ports),
    KL_FIELD("recovery_possible", recovery_possible),
    KL_FIELD("issues", issues).with_default().omit_if_empty(),
    KL_FIELD("created_at", created_at).omit_if_absent(),
    KL_FIELD("state_changed_at", state_changed_at).omit_if_absent());
KL_DEFINE_RECORD(StatusSummary, "StatusSummary",
    KL_FIELD("total", total),
    KL_FIELD("running_healthy", running_healthy),
    KL_FIELD("running_unhealthy", running_unhealthy),
    KL_FIELD("stopped", stopped),
    KL_FIELD("missing", missing));
KL_DEFINE_RECORD(StatusData, "StatusData",
    KL_FIELD("summary", summary),
    KL_FIELD("assets", assets),
    KL_FIELD("docker_available", docker_available));

namespace {

// A decimal port number, 0 to 65535, with an optional leading "+".
std::optional<std::uint16_t> port_number(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is taken off here. A second one, as in
    // "++80", still makes the parse fail.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The pointer check refuses trailing characters: "80x" parses as 80 but stops before the end.
    // The value is read into an unsigned, wider than the result, so 70000 is seen and refused here
    // instead of wrapping to 4464 in the cast.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// One reading, from the listing's look at the container when it has one;
// nothing when Docker could not be asked or did not give it. The docker
// program behind a stopped engine ends its inspect unsuccessfully with
// nothing on stdout: that empty text is no state of the container.
std::optional<std::string> reading(docker::Runtime& docker, const manifest::ManifestSummary& entry,
                                   docker::InspectReading what) {
    try {
        const docker::Reading r =
            entry.look ? entry.look->reading(what) : docker.read_container(entry.container.name, what);
        if (!r.success) return std::nullopt;
        return r.out;
    } catch (const Error&) {
        return std::nullopt;  // an inspection that cannot be run degrades its field
    }
}

// Fills the record from the manifest alone, since there is no container to inspect. It does its
// own counting and raises its own issue, so the caller returns without calling `classify`; doing
// both would risk counting the instance twice.
void missing_container(const std::filesystem::path& home, const manifest::ManifestSummary& entry,
                       docker::Runtime& docker, StatusTally& tally, InstanceStatus& s) {
    ++tally.missing;
    tally.actions.emplace_back(entry.container.name, "Container missing");
    s.status = "missing";
    s.issues.push_back(StatusIssue{"error", "CONTAINER_MISSING", "Container does not exist",
                                   fmt::format("kestrolane update {}", entry.instance.name)});
    try {
        // The listing entry is only a summary; the recovery assessment needs the whole manifest,
        // which is loaded by instance id and may throw.
        auto m = manifest::load_manifest(home, entry.instance.id);
        auto assessment = manifest::assess_recovery_resources(home, m, docker);
        for (const auto& v : assessment.volumes) {
            s.volumes.push_back(VolumeStatus{v.name, v.name, "", "volume", v.exists, std::nullopt, true});
            // One surviving volume is enough: with two volumes of which one is gone,
            // recovery_possible is still true, and the `exists` flags tell which one is left.
            if (v.exists) s.recovery_possible = true;
        }
    } catch (const Error&) {
        // Nothing to reuse that can be shown: no volumes, no recovery.
        s.volumes.clear();
        // The failure may come after some volumes were already added, so both results are reset
        // together and no partial list remains.
        s.recovery_possible = false;
    }
    s.network = NetworkStatus{entry.connection.network, {entry.connection.network}, {}};
}

// Puts an existing container into at most one counter and, for a problem, adds both a suggested
// action and an issue. It reads s.status and s.health, so both must be set before the call. A
// state not named here, such as "paused" or "unknown", touches no counter, which is why the
// counters may add up to less than the total.
void classify(const std::string& name, const std::string& species, StatusTally& tally, InstanceStatus& s) {
    const bool unhealthy = s.health && *s.health == "unhealthy";
    // A container without a health check has no health value and counts as healthy while it runs,
    // and so does one whose check is still "starting".
    if (s.status == "running" && !unhealthy) {
        ++tally.running_healthy;
    } else if (s.status == "running") {
        ++tally.running_unhealthy;
        tally.actions.emplace_back(name, "Unhealthy");
        s.issues.push_back(StatusIssue{"warning", "CONTAINER_UNHEALTHY", "Container health check is failing",
                                       fmt::format("docker logs {}", name)});
    } else if (s.status == "restarting") {
        // A restart loop shares the counter of the unhealthy containers, whatever its health
        // reading says; the action and the issue code keep the two cases apart.
        ++tally.running_unhealthy;
        tally.actions.emplace_back(name, "Restart loop");
        s.issues.push_back(StatusIssue{"warning", "CONTAINER_RESTARTING", "Container is in restart loop",
                                       fmt::format("docker logs {}", name)});
    } else if (s.status == "exited" || s.status == "dead") {
        ++tally.stopped;
        tally.actions.emplace_back(name, "Status: " + s.status);
        s.issues.push_back(StatusIssue{"error", "CONTAINER_STOPPED", "Container is " + s.status,
                                       fmt::format("kestrolane update {}", species)});
    }
}

}  // namespace

// For "80/tcp=8080" the key is "80/tcp", giving container port 80, protocol "tcp" and host port
// 8080. For "443/tcp=" the part after the equals sign is empty, `port_number` refuses it, and the
// port is listed as not accessible. A token whose container port does not parse is skipped without
// stopping the rest.
std::vector<PortStatus> parse_port_bindings(std::string_view text) {
    std::vector<PortStatus> out;
    for (const auto& word : kl::split_whitespace(text)) {
        std::string_view token = word;
        auto eq = token.find('=');
        std::string_view key = token.substr(0, eq);
        auto slash = key.find('/');
        auto port = port_number(key.substr(0, slash));
        if (!port) continue;
        PortStatus p;
        p.container_port = *port;
        // The second field is only taken once the slash is known to be there; a bare "80" has none
        // and falls back to "tcp". The host port below is guarded by the equals sign in the same
        // way.
        p.protocol = slash == std::string_view::npos ? "tcp" : std::string(kl::split_fields(key, '/')[1]);
        if (eq != std::string_view::npos) p.host_port = port_number(kl::split_fields(token, '=')[1]);
        p.accessible = p.host_port.has_value();
        out.push_back(std::move(p));
    }
    return out;
}

// "volume|data|/var/lib|/src" gives a volume named "data" at /var/lib. The fourth field must be
// present but is not kept. Only the type "volume" counts as persistent, so a bind mount is listed
// with that flag false. `exists` is true because the mount was read from a container that has it.
std::vector<VolumeStatus> parse_status_mounts(std::string_view text) {
    std::vector<VolumeStatus> out;
    for (const auto& word : kl::split_whitespace(text)) {
        std::string_view piece = word;
        auto fields = kl::split_fields(piece, '|');
        if (fields.size() < 4) continue;
        std::string type(fields[0]), name(fields[1]);
        out.push_back(VolumeStatus{name, name, std::string(fields[2]), type, true, std::nullopt, type == "volume"});
    }
    return out;
}

InstanceStatus collect_instance_status(const std::filesystem::path& home, const manifest::ManifestSummary& entry,
                                       docker::Runtime& docker, StatusTally& tally) {
    InstanceStatus s;
    s.instance_id = entry.instance.id;
    s.species = entry.instance.name;
    s.container_name = entry.container.name;
    s.image = entry.container.image;
    s.template_ = StatusTemplateRef{entry.template_.id, entry.template_.version};
    const std::string& name = entry.container.name;

    // The listing has just asked Docker for this container by its name; only
    // when Docker could not answer then is the question put again.
    bool exists = entry.live == docker::Presence::present;
    if (entry.live == docker::Presence::unknown) {
        try {
            exists = docker.container_exists(name);
        } catch (const Error&) {
            // Docker did not answer: the container is not known to be gone,
            // and it is shown as one whose inspections cannot be run
            // ("unknown"), never as missing.
            exists = true;
        }
    }
    if (!exists) {
        missing_container(home, entry, docker, tally, s);
        return s;
    }

    // A failed reading becomes "unknown", which `classify` counts nowhere, so an unanswered
    // question is never reported as a stopped container.
    s.status = reading(docker, entry, docker::InspectReading::state_status).value_or("unknown");
    auto health = reading(docker, entry, docker::InspectReading::health_status);
    // "<no value>" is what Docker's Go templates print for a field that is not there. It and the
    // empty text both mean no health check, so health stays absent.
    if (health && !health->empty() && *health != "<no value>") s.health = *health;
    classify(name, entry.instance.name, tally, s);
    if (auto mounts = reading(docker, entry, docker::InspectReading::status_mounts))
        s.volumes = parse_status_mounts(*mounts);
    // "bridge", Docker's default network, stands in when the reading fails or names nothing. Of
    // several networks only the first one listed is reported.
    std::string network = "bridge";
    if (auto names = reading(docker, entry, docker::InspectReading::network_names)) {
        auto listed = kl::split_whitespace(*names);
        if (!listed.empty()) network = listed.front();
    }
    s.network = NetworkStatus{network, {network}, {}};
    if (auto ports = reading(docker, entry, docker::InspectReading::port_bindings))
        s.ports = parse_port_bindings(*ports);
    // A container that exists, or is presumed to after Docker failed to answer, is always marked
    // recoverable; only `missing_container` makes this depend on the volumes.
    s.recovery_possible = true;
    return s;
}

namespace {

// Columns are filled by the characters shown: a cell's colour sequences
// take no width, so the columns line up with colour as without.
std::string pad(const std::string& s, std::size_t width) { return kl::style::pad_right(s, width); }

// The piece is a string and not a char because the box-drawing characters passed in take several
// bytes in UTF-8.
std::string rule(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Colours are chosen from the raw state, while the text shown has gone through `terminal_safe`.
// Health is shown only for a running container; in any other state the cell is a dash, even if a
// health value was read.
std::string row(const InstanceStatus& s) {
    using namespace kl::style;
    // The names and states as the manifest and Docker gave them.
    const std::string status = kl::terminal_safe(s.status);
    std::string glyph, status_cell, health_cell;
    const bool unhealthy = s.health && *s.health == "unhealthy";
    if (s.status == "running") {
        auto colour = unhealthy ? yellow : green;
        glyph = colour(unhealthy ? "⚠" : "✓");
        status_cell = colour(status);
        health_cell = unhealthy ? red("unhealthy") : green(s.health ? kl::terminal_safe(*s.health) : "-");
    } else {
        if (s.status == "restarting") {
            glyph = yellow("⚠");
            status_cell = yellow(status);
        } else if (s.status == "exited" || s.status == "dead" || s.status == "missing") {
            glyph = red("✗");
            status_cell = red(status);
        } else {
            glyph = dimmed("·");
            status_cell = dimmed(status);
        }
        health_cell = dimmed("-");
    }
    // Cut by characters: a name with accents is neither cut early nor cut
    // inside a character.
    const std::string image = kl::terminal_safe(
        kl::utf8_length(s.image) > 20 ? std::string(kl::utf8_head(s.image, 17)) + "..." : s.image);
    std::string out = fmt::format("  {} {} {} {} {}\n", glyph, pad(cyan(kl::terminal_safe(s.species)), 15),
                                  pad(status_cell, 12), pad(health_cell, 12), pad(dimmed(image), 20));
    // Only persistent volumes get the extra line, so a container with nothing but bind mounts has
    // none. For a missing container the number is that of the volumes that still exist: with three
    // known and two left it says 2, and with none left the line is dropped.
    std::size_t persistent = 0, preserved = 0;
    for (const auto& v : s.volumes) {
        if (!v.persistent) continue;
        ++persistent;
        if (v.exists) ++preserved;
    }
    if (persistent > 0) {
        if (s.status == "missing") {
            if (preserved > 0)
                out += fmt::format("    {} Volume data preserved ({} volume(s))\n", dimmed("└"), preserved);
        } else {
            out += fmt::format("    {} {} volume(s)\n", dimmed("└"), persistent);
        }
    }
    return out;
}

}  // namespace

std::string render_report(const StatusData& data, const StatusTally& tally, const std::string& records_hint) {
    using namespace kl::style;
    std::string out = "\n" + bold_cyan("Kestrolane Status Report") + "\n" + rule("═", 60) + "\n\n";
    out += fmt::format("{} {}\n\n", green("Assets Managed:"), data.summary.total);
    out += fmt::format("  {} {} {} {} {}\n", pad("", 3), pad("NAME", 15), pad("STATUS", 12), pad("HEALTH", 12),
                       pad("IMAGE", 20));
    out += "  " + rule("─", 55) + "\n";
    for (const auto& s : data.assets) out += row(s);
    out += "\n" + rule("─", 60) + "\n\n";
    out += bold_green("Summary:") + "\n";
    // A counter at zero gets no line, so a report where all is well shows just the first of these.
    const auto& sum = data.summary;
    if (sum.running_healthy > 0) out += fmt::format("  {} {} running + healthy\n", green("✓"), sum.running_healthy);
    if (sum.running_unhealthy > 0) out += fmt::format("  {} {} with problems\n", yellow("⚠"), sum.running_unhealthy);
    if (sum.stopped > 0) out += fmt::format("  {} {} stopped\n", red("✗"), sum.stopped);
    if (sum.missing > 0) out += fmt::format("  {} {} missing (data may be preserved)\n", red("✗"), sum.missing);
    if (!tally.actions.empty()) {
        out += "\n" + bold(yellow("Suggested Actions:")) + "\n";
        for (const auto& [target, reason] : tally.actions)
            out += fmt::format("  → kestrolane update {}  # {}\n", cyan(kl::terminal_safe(target)),
                               dimmed(kl::terminal_safe(reason)));
    }
    // The report's last line stays the empty one that closes it.
    out += records_hint + "\n";
    return out;
}

Answer run(Context& ctx, const Status&) {
    using namespace kl::style;
    // Checked before the manifests are listed: without Docker each instance could only show as
    // unknown, so the command fails as a whole with one suggestion.
    if (!ctx.docker->is_available()) {
        auto error = output::OutputError::make(output::ErrorCode::DockerNotAvailable, "Docker daemon is not available")
                         .with_suggestion("Start Docker and retry: `systemctl start docker`");
        // The deploy records are files: they are counted without Docker.
        Answer answer = Answer::failure("status", std::move(error), [home = ctx.roots.home] {
            return "\n" + red("✗") + " Docker is not available!\n" + deploy_records_hint(home);
        });
        answer.unprintable_context.clear();
        return answer;
    }
    auto entries = manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker);
    StatusData data;
    data.docker_available = true;
    StatusTally tally;
    for (const auto& entry : entries)
        data.assets.push_back(collect_instance_status(ctx.roots.home, entry, *ctx.docker, tally));
    // The total is the number of entries and not the sum of the counters, so instances in an
    // uncounted state are still included.
    data.summary = StatusSummary{static_cast<std::uint32_t>(entries.size()), tally.running_healthy,
                                 tally.running_unhealthy, tally.stopped, tally.missing};
    // The closure is moved into the answer and may run after this function has returned, so it
    // captures copies and no references to the locals. The hint about deploy records is worked out
    // only when the text is asked for.
    auto human = [data, tally, home = ctx.roots.home]() -> std::string {
        const std::string records_hint = deploy_records_hint(home);
        // With deploy records present the store is not really unused, so their hint takes the
        // place of the "Get started" lines shown otherwise.
        if (data.assets.empty() && !records_hint.empty())
            return "\n" + yellow("No managed assets found.") + "\n\n" + records_hint;
        if (data.assets.empty())
            return "\n" + yellow("No managed assets found.") + "\n\n" + dimmed("Get started:") +
                   "\n  kestrolane deploy --species mysql\n  kestrolane list templates\n";
        return render_report(data, tally, records_hint);
    };
    Answer answer = Answer::payload("status", records::to_yaml_value(data), std::move(human));
    answer.unprintable_context.clear();
    return answer;
}

}  // namespace kl::cli::status
