#pragma once
// `gc`: what deploys leave behind on the host (stash copies, containers of
// failed or unknown instances, networks of failed deploys, cached templates
// nobody uses, secret directories without an owner, dangling volumes,
// records without containers), classified by the evidence that decides
// about each, and the removal of what the program provably owns.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manifest/deploy_record.hpp"
#include "output/format.hpp"
#include "records/record_fwd.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::roots {
struct Roots;
}

namespace kl::removal {

enum class GcAction { remove, keep, report };
KL_DECLARE_ENUM(GcAction);

struct GcContainerRow {
    std::string name;
    std::string id;
    std::map<std::string, std::string> labels;
    bool running = false;
};

// The count of a network whose containers could not be counted.
inline constexpr std::uint64_t kUnknownCount = std::numeric_limits<std::uint64_t>::max();

struct GcInventory {
    std::vector<GcContainerRow> containers;
    // Network name -> attached containers (kUnknownCount: unknown).
    std::map<std::string, std::uint64_t> networks;
    std::vector<std::string> dangling_volumes;
    // Instance uid -> the volumes carrying its `qvr.labels/uid` label (asked
    // for the failed instances only).
    std::map<std::string, std::set<std::string>> uid_volumes;
    std::vector<std::string> cached_species;
    std::set<std::string> adopted_uids;
    std::set<std::string> secret_dirs;
    // Whether the home holds a manifests directory at all. Without one every
    // labelled container looks orphaned (a wrong KESTROLANE_HOME does that),
    // so nothing is removed for lack of a record.
    bool records_dir_present = true;
};

struct GcCandidate {
    std::string kind;
    std::string id;
    std::optional<std::string> owner_uid;
    GcAction action = GcAction::report;
    std::string reason;
    std::string authority;
    std::optional<bool> removed;
    std::string error;
    // The listing's id of a container candidate: the removal addresses it,
    // so a container that took the name since the listing is never hit.
    std::string container_id;
};
KL_DECLARE_RECORD(GcCandidate);

struct GcReport {
    bool applied = false;
    std::vector<GcCandidate> candidates;
    std::uint64_t to_remove = 0;
    std::uint64_t removed = 0;
    std::uint64_t kept = 0;
};
KL_DECLARE_RECORD(GcReport);

struct GcOptions {
    std::optional<std::string> instance_uid;
    bool include_failed = false;
    bool include_running = false;
    bool include_volumes = false;
};

// The leftovers among `records` (every deploy record, in directory order)
// and the inventory, in six passes: containers, networks, cached species,
// secret directories, dangling volumes, records. Changes nothing. A dangling
// volume belongs to a failed instance when its record lists it or it carries
// the instance's uid label; one that matches only by the uid prefix is kept
// ("not owned"), or left out with a line in `warnings` when another known
// instance claims it.
std::vector<GcCandidate> classify_gc_candidates(const std::vector<kl::manifest::DeployRecord>& records,
                                                const GcInventory& inventory, const GcOptions& options,
                                                std::vector<std::string>& warnings);

// The species of the cached templates in `cache_dir`: every "<name>.yaml"
// entry, in directory order; nothing when it cannot be read.
std::vector<std::string> cached_species(const std::filesystem::path& cache_dir);
// The names of the directories under `home` that hold a `secrets`
// directory, the program's own directories excepted; nothing when `home`
// cannot be read.
std::set<std::string> secret_dirs(const std::filesystem::path& home);

// Asks Docker and the file system for the inventory; `records` name the
// failed instances whose labelled volumes are listed. Fails when the
// containers or networks cannot be listed ("docker ... falhou: ...") or the
// adoption records cannot be read; a volume listing that fails leaves no
// dangling volumes (or no labelled ones: none is then proven an instance's).
GcInventory gather_gc_inventory(kl::docker::Runtime& docker, const kl::roots::Roots& roots,
                                const std::vector<kl::manifest::DeployRecord>& records);

// Tries every `remove` candidate once, in order, and records the outcome in
// it (`removed`, and `error` on failure). Never throws.
void remove_gc_candidates(std::vector<GcCandidate>& candidates, kl::docker::Runtime& docker,
                          const std::filesystem::path& cache_dir);

// The report of the candidates with its counts.
GcReport gc_report(bool applied, std::vector<GcCandidate> candidates);

// The report as people read it, and as the bare JSON or YAML document.
std::string render_gc_human(const GcReport& report);
std::string render_gc_machine(const GcReport& report, kl::output::OutputFormat format);

}  // namespace kl::removal
