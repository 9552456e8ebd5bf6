#include "cli/commands/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "cli/deploy_records_hint.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_lines.hpp"
#include "core/version.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "records/record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Snapshot& r) {
    b.field(r.all, option("all").with_help("Include all Docker containers, marking unmanaged ones as \"custom\""));
}

KL_CLI_ARGS(Snapshot);

namespace snapshot {

KL_DEFINE_RECORD(SnapshotEntry, "SnapshotEntry",
    KL_FIELD("name", name),
    KL_FIELD("category", category),
    KL_FIELD("species", species).omit_if_absent(),
    KL_FIELD("kingdom", kingdom).omit_if_absent(),
    KL_FIELD("status", status),
    KL_FIELD("health", health),
    KL_FIELD("image", image));

namespace {

struct SnapshotSummary {
    std::uint32_t managed = 0;
    std::uint32_t unmanaged = 0;
    std::uint32_t running = 0;
    std::uint32_t stopped = 0;
    std::uint32_t missing = 0;
    std::uint32_t unhealthy = 0;
};
KL_RECORD(SnapshotSummary, "SnapshotSummary",
    KL_FIELD("managed", managed),
    KL_FIELD("unmanaged", unmanaged),
    KL_FIELD("running", running),
    KL_FIELD("stopped", stopped),
    KL_FIELD("missing", missing),
    KL_FIELD("unhealthy", unhealthy));

struct SnapshotData {
    std::string version;
    bool docker_available = false;
    std::vector<SnapshotEntry> managed;
    std::vector<SnapshotEntry> unmanaged;
    SnapshotSummary summary;
};
KL_RECORD(SnapshotData, "SnapshotData",
    KL_FIELD("version", version),
    KL_FIELD("docker_available", docker_available),
    KL_FIELD("managed", managed),
    KL_FIELD("unmanaged", unmanaged).with_default().omit_if_empty(),
    KL_FIELD("summary", summary));

// The listing's lines, each split at tabs.
std::vector<std::vector<std::string>> rows_of(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : kl::split_lines(text)) rows.push_back(kl::split_fields(line, '\t'));
    return rows;
}

// A listing's output; the empty text when Docker cannot be asked.
std::string listing(docker::Runtime& docker, docker::ContainerListing which) {
    try {
        return docker.list_containers(which);
    } catch (const Error&) {
        return {};  // no rows: the snapshot reports what it could see
    }
}

// What the look at a manifest's container tells of it: its state, its
// health ("none" without a health check) and the kingdom its kl_kingdom label
// names when it also carries kl_managed=true. A container Docker says it does
// not have is "missing"; one Docker did not answer for is "unknown", never
// missing: it may well be running.
struct Observed {
    std::string status;
    std::string health = "none";
    std::string kingdom;
};

Observed observe(const docker::ContainerLook& look) {
    const docker::ContainerState& state = look.state();
    Observed o;
    if (state.presence == docker::Presence::absent) o.status = "missing";
    if (state.presence == docker::Presence::unknown) o.status = "unknown";
    if (state.presence != docker::Presence::present) return o;
    o.status = state.status;
    if (!state.health.empty()) o.health = state.health;
    try {
        const auto labels = kl::parse_json_or_discarded(look.reading(docker::InspectReading::labels_json).out);
        const auto text = [&](const char* key) {
            const auto it = labels.is_object() ? labels.find(key) : labels.end();
            return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (text("kl_managed") == "true") o.kingdom = text("kl_kingdom");
    } catch (const Error&) {
        // Labels Docker could not give: the category of a container without them.
    }
    return o;
}

std::string category_of(const std::string& kingdom) {
    if (kingdom == "application") return "app";
    if (kingdom.empty()) return "asset";
    return kingdom;
}

SnapshotData collect(Context& ctx, bool all) {
    SnapshotData data;
    data.version = std::string(kl::kVersion);
    if (!ctx.docker->is_available()) return data;
    data.docker_available = true;
    auto& docker = *ctx.docker;

    // With --all, the listing of every container serves the looks too.
    if (all) docker.expect_every_container_listed();
    std::vector<manifest::ManifestSummary> entries;
    try {
        // One look at each instance's container, all from the listings of
        // the home's containers (begun while the manifests are read): they
        // tell their states, health and labels.
        entries = manifest::list_manifests_with_status(ctx.roots.home, docker);
    } catch (const Error&) {
        // A store that cannot be listed shows as no managed rows.
    }

    for (const auto& entry : entries) {
        const Observed o = observe(*entry.look);
        SnapshotEntry row;
        row.name = entry.container.name;
        row.status = o.status;
        row.health = o.health;
        row.category = category_of(o.kingdom);
        if (!o.kingdom.empty()) row.kingdom = o.kingdom;
        row.species = entry.instance.name;
        row.image = entry.container.image;
        // A container Docker did not answer for is counted nowhere: it is
        // neither known to run nor known to be stopped.
        if (row.status == "running")
            ++data.summary.running;
        else if (row.status == "missing")
            ++data.summary.missing;
        else if (row.status != "unknown")
            ++data.summary.stopped;
        if (row.health == "unhealthy") ++data.summary.unhealthy;
        data.managed.push_back(std::move(row));
    }

    if (all) {
        for (const auto& fields : rows_of(listing(docker, docker::ContainerListing::all))) {
            if (fields.size() < 4 || fields[3] == "true") continue;
            data.unmanaged.push_back(SnapshotEntry{fields[0], "custom", std::nullopt, std::nullopt, fields[1], "none",
                                                   fields[2]});
            if (fields[1] == "running")
                ++data.summary.running;
            else
                ++data.summary.stopped;
        }
    }
    data.summary.managed = static_cast<std::uint32_t>(data.managed.size());
    data.summary.unmanaged = static_cast<std::uint32_t>(data.unmanaged.size());
    return data;
}

}  // namespace

void define(argparse::Command& cmd) {
    define_args<Snapshot>(cmd);
    cmd.long_about = cmd.about +
                     "\n\nOutputs a compact JSON with container categorization (asset/app/custom) and health status, "
                     "optimized for periodic collection by QVR client.\n\nExamples: kestrolane snapshot              "
                     "# JSON output (always JSON) kestrolane snapshot --all        # Include all Docker containers (not "
                     "just managed)";
}

Answer run(Context& ctx, const Snapshot& args) {
    Answer a = Answer::payload("snapshot", records::to_yaml_value(collect(ctx, args.all)), nullptr);
    // Stdout is the one JSON line in every format; a person reading it is
    // told on stderr about the instances that only have a deploy record.
    if (ctx.format == output::OutputFormat::human) a.on_stderr(deploy_records_hint(ctx.roots.home), std::string::npos);
    a.format = output::OutputFormat::json;
    return a;
}

}  // namespace snapshot

}  // namespace kl::cli
