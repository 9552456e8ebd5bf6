#include "cli/commands/snapshot.hpp"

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
#include "core/text_lines.hpp"
#include "core/version.hpp"
#include "docker/listed_health.hpp"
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

// What the listing of the managed containers tells of one: its kl_kingdom
// label, its state and the status text its health shows in.
struct ManagedRow {
    std::string kingdom;
    std::string state;
    std::optional<std::string> status_text;
};

// A reading's output from one look at the container; the empty text when
// Docker cannot be asked.
std::string reading(const docker::ContainerLook& look, docker::InspectReading what) {
    try {
        return look.reading(what).out;
    } catch (const Error&) {
        return {};
    }
}

// The state and health of a manifest's container: from its row of the
// managed listing when that row tells both (a running container's status
// text carries its health, a container never started has none yet);
// otherwise, or when the container is not in that listing (it may exist
// without the label), from its own inspection.
std::pair<std::string, std::string> state_and_health(docker::Runtime& docker, const std::string& name,
                                                     const std::map<std::string, ManagedRow>& managed) {
    if (auto row = managed.find(name); row != managed.end()) {
        const ManagedRow& r = row->second;
        if (r.state == "running" && r.status_text)
            return {r.state, docker::listed_health(*r.status_text).value_or("none")};
        if (r.state == "created") return {r.state, "none"};
    }
    const auto look = docker.look_at_container(name);
    std::string status = reading(*look, docker::InspectReading::state_status);
    if (status.empty()) return {"missing", "none"};
    std::string health = reading(*look, docker::InspectReading::health_status);
    if (health.empty() || health == "<no value>") health = "none";
    return {status, health};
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

    std::vector<manifest::ManifestSummary> entries;
    try {
        // The containers' state comes from the one listing below, not from
        // a listing of every container on the engine.
        entries = manifest::list_manifests(ctx.roots.home);
    } catch (const Error&) {
        // A store that cannot be listed shows as no managed rows.
    }
    std::map<std::string, ManagedRow> managed;  // container name -> its row
    if (!entries.empty())
        for (const auto& fields : rows_of(listing(docker, docker::ContainerListing::managed)))
            if (fields.size() >= 3)
                managed[fields[0]] = ManagedRow{fields[1], fields.size() > 3 ? fields[3] : "",
                                                fields.size() > 5 ? std::optional(fields[5]) : std::nullopt};

    for (const auto& entry : entries) {
        const std::string& name = entry.container.name;
        SnapshotEntry row;
        row.name = name;
        std::tie(row.status, row.health) = state_and_health(docker, name, managed);
        auto k = managed.find(name);
        std::string kingdom = k == managed.end() ? "" : k->second.kingdom;
        row.category = category_of(kingdom);
        if (!kingdom.empty()) row.kingdom = kingdom;
        row.species = entry.instance.name;
        row.image = entry.container.image;
        if (row.status == "running")
            ++data.summary.running;
        else if (row.status == "missing")
            ++data.summary.missing;
        else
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
