// gc's inventory of the host, its removals and its report.

#include "deploy/removal/gc.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "docker/runtime.hpp"
#include "manifest/adoption_record.hpp"
#include "output/style.hpp"
#include "records/record.hpp"
#include "roots/roots.hpp"

namespace kl::removal {

namespace fs = std::filesystem;

std::vector<std::string> cached_species(const fs::path& cache_dir) {
    std::vector<std::string> species;
    std::error_code ec;
    fs::directory_iterator it(cache_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!kl::is_valid_utf8(name)) continue;
        if (name.ends_with(".yaml")) species.push_back(name.substr(0, name.size() - 5));
    }
    return species;
}

std::set<std::string> secret_dirs(const fs::path& home) {
    static const std::set<std::string> reserved = {"logs", "cache", "state", "adopted", "backups", "manifests",
                                                   "templates"};
    std::set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(home, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!kl::is_valid_utf8(name) || reserved.count(name)) continue;
        std::error_code dir_ec;
        if (fs::is_directory(home / name / "secrets", dir_ec)) names.insert(name);
    }
    return names;
}

namespace {

// One of the inventory's listings, its failure in gc's words whichever
// back-end asked: "docker <arguments> falhou: <Docker's refusal>", or
// "docker <arguments>" over why Docker could not be asked. The arguments are
// those of the docker command the listing stands for.
template <class F>
auto gc_listing(std::string_view arguments, F&& list) -> decltype(list()) {
    try {
        return list();
    } catch (const kl::Error& e) {
        if (const auto* refused = e.payload<kl::docker::ListingRefused>())
            throw kl::Error(fmt::format("docker {} falhou: {}", arguments, refused->error_output));
        throw kl::Error(e.root_cause()).context(fmt::format("docker {}", arguments));
    }
}

}  // namespace

GcInventory gather_gc_inventory(kl::docker::Runtime& docker, const kl::roots::Roots& roots,
                                const std::vector<kl::manifest::DeployRecord>& records) {
    GcInventory inv;
    for (auto& row : gc_listing("ps -a --format {{.Names}}\t{{.ID}}\t{{.State}}\t{{.Labels}}",
                                [&] { return docker.list_containers(std::nullopt); }))
        inv.containers.push_back(GcContainerRow{row.name, row.id, row.labels.as_map(), row.state == "running"});
    for (const auto& name : gc_listing("network ls --format {{.Name}}", [&] { return docker.network_names(); })) {
        if (name == "bridge" || name == "host" || name == "none") continue;
        inv.networks[name] = docker.network_container_count(name).value_or(kUnknownCount);
    }
    try {
        inv.dangling_volumes = docker.list_volume_names(true);
    } catch (const kl::Error&) {
        // Without the listing no volume is a candidate; nothing else depends on it.
    }
    if (!inv.dangling_volumes.empty())
        for (const auto& r : records) {
            if (r.state != kl::manifest::DeployState::FAILED && r.state != kl::manifest::DeployState::ABANDONED) continue;
            try {
                for (auto& v : docker.list_volume_names_labelled("qvr.labels/uid=" + r.instance_uid))
                    inv.uid_volumes[r.instance_uid].insert(std::move(v));
            } catch (const kl::Error&) {
                // Unproven by the label: its prefixed volumes are kept.
            }
        }
    inv.cached_species = cached_species(roots.cache);
    // An unreadable adoption registry fails the command: without it adopted
    // containers would look orphaned and be removed.
    for (const auto& record : kl::with_context("lendo registros de adoção", [&] {
             return kl::manifest::AdoptionRecord::list_all(roots.adopted);
         }))
        inv.adopted_uids.insert(record.uid);
    inv.secret_dirs = secret_dirs(roots.home);
    std::error_code ec;
    inv.records_dir_present = fs::is_directory(roots.manifests(), ec);
    return inv;
}

namespace {

bool is_container_kind(const std::string& kind) {
    return kind == "failed_instance_container" || kind == "orphan_container" || kind == "stash_container";
}

// Whether Docker refused a removal because the object is already gone, or
// going: another gc (or an operator) got there first, and the candidate is
// removed all the same.
bool already_gone(const std::string& refusal) {
    for (const char* text : {"No such container", "No such network", "no such volume", "is already in progress"})
        if (refusal.find(text) != std::string::npos) return true;
    // The engine's words for a network it does not have: "network <name> not found".
    return refusal.find("network ") != std::string::npos && refusal.ends_with(" not found");
}

// Runs one Docker removal; the text of its failure as the command line
// would print it.
template <class F>
std::optional<std::string> docker_removal(const std::string& args, F&& remove) {
    try {
        if (auto refusal = remove(); refusal && !already_gone(*refusal))
            return fmt::format("docker {} falhou: {}", args, *refusal);
        return std::nullopt;
    } catch (const kl::Error& e) {
        return fmt::format("docker {}: {}", args, kl::chain_text(e));
    }
}

std::optional<std::string> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

void remove_gc_candidates(std::vector<GcCandidate>& candidates, kl::docker::Runtime& docker,
                          const fs::path& cache_dir) {
    for (auto& c : candidates) {
        if (c.action != GcAction::remove) continue;
        std::optional<std::string> failure;
        if (is_container_kind(c.kind)) {
            const std::string target = c.container_id.empty() ? c.id : c.container_id;
            failure = docker_removal("rm -f " + target, [&] { return docker.remove_container_forced(target); });
        } else if (c.kind == "orphan_network") {
            failure = docker_removal("network rm " + c.id, [&] { return docker.remove_network(c.id); });
        } else if (c.kind == "dangling_volume") {
            failure = docker_removal("volume rm " + c.id, [&] { return docker.remove_volume(c.id); });
        } else if (c.kind == "stale_cache") {
            (void)remove_file(cache_dir / (c.id + ".etag"));  // the validator may be missing
            failure = remove_file(cache_dir / (c.id + ".yaml"));
        } else {
            failure = fmt::format("`{}` não tem remoção", c.kind);
        }
        c.removed = !failure;
        if (failure) c.error = std::move(*failure);
    }
}

GcReport gc_report(bool applied, std::vector<GcCandidate> candidates) {
    GcReport report;
    report.applied = applied;
    for (const auto& c : candidates) {
        if (c.action == GcAction::remove) ++report.to_remove;
        else ++report.kept;
        if (c.removed == true) ++report.removed;
    }
    report.candidates = std::move(candidates);
    return report;
}

std::string render_gc_human(const GcReport& report) {
    namespace style = kl::style;
    if (report.candidates.empty()) return fmt::format("{} nenhum leftover encontrado\n", style::green("✓"));
    std::string out;
    for (const auto& c : report.candidates) {
        std::string label;
        switch (c.action) {
            case GcAction::remove:
                label = !c.removed ? style::yellow("remover") : *c.removed ? style::green("removido")
                                                                          : style::red("FALHOU");
                break;
            case GcAction::keep: label = style::dimmed("manter"); break;
            case GcAction::report: label = style::cyan("reportar"); break;
        }
        // Names, labels and errors as Docker or the host gave them.
        out += fmt::format("  [{}] {} {} {}\n", label, style::pad_right(c.kind, 26),
                           style::pad_right(kl::terminal_safe(c.id), 40), kl::terminal_safe(c.reason));
        if (!c.error.empty()) out += std::string(13, ' ') + style::red(kl::terminal_safe(c.error)) + "\n";
    }
    out += fmt::format("\n{} candidato(s): {} a remover, {} mantido(s)/reportado(s){}\n", report.candidates.size(),
                       report.to_remove, report.kept,
                       report.applied ? fmt::format(", {} removido(s)", report.removed)
                                      : std::string(" — dry-run (use --apply)"));
    return out;
}

std::string render_gc_machine(const GcReport& report, kl::output::OutputFormat format) {
    if (format == kl::output::OutputFormat::yaml) return kl::records::to_yaml(report) + "\n";
    return kl::records::to_json(report, kl::records::JsonLayout::pretty) + "\n";
}

}  // namespace kl::removal
