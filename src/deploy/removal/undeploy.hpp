#pragma once
// `undeploy`: the inverse of a deploy. Discovery finds what belongs to one
// instance (record, containers, the networks its deploys created, its data
// tree, legacy volumes, secrets, the template with its uninstall rules);
// planning turns that into removals and refuses where the evidence is
// unsafe; with --apply the executor carries the plan out under the
// instance's deploy lock, keeping going after most failures and reporting
// everything in one outcome.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"
#include "output/format.hpp"
#include "playbook/v3/template.hpp"
#include "records/record_fwd.hpp"
#include "roots/roots.hpp"

namespace kl::removal {

struct UndeployRequest {
    std::string instance_uid;
    std::optional<std::filesystem::path> templates_dir;
    bool apply = false;
    bool purge_data = false;
    bool yes = false;
    bool force = false;
    kl::output::OutputFormat output = kl::output::OutputFormat::human;
};

// What undeploy reaches the host through.
struct UndeployHost {
    kl::docker::Runtime& docker;
    kl::roots::Roots roots;
    // The instance's template text without --templates-dir: the local copy,
    // else the catalogue's. Throws kl::Error.
    std::function<std::string(const std::string& species)> load_template_text;
    // A provider's template, for its decommission function. Throws kl::Error.
    std::function<kl::playbook::v3::TemplateV3(const std::string& species)> provider_template;
    // Whether standard input is a terminal, wherever standard error goes:
    // the operator types the answer there even when the question lands in
    // a log. Then the line typed after `question` (throws kl::Error when it
    // cannot be read).
    std::function<bool()> stdin_terminal;
    std::function<std::string(std::string_view question)> ask_line;
};

// The outcome; every list is written, empty or not.
struct UndeployData {
    std::string instance_uid;
    bool dry_run = true;
    bool purged = false;
    bool nothing_found = false;
    std::vector<std::string> removed_containers;
    std::vector<std::string> removed_networks;
    std::vector<std::string> removed_volumes;
    std::vector<std::string> removed_paths;
    std::vector<std::string> preserved;
    std::vector<std::string> skipped;
    std::string record;  // "removed", "left_corrupted", "absent" or "kept"
    std::vector<std::string> decommissioned;
    std::vector<std::string> residual_deps;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
};
KL_DECLARE_RECORD(UndeployData);

// One listed container of the instance.
using InstanceContainer = kl::docker::ContainerRow;

// The value of the container's label `key` in its labels as `docker ps`
// prints them: the text after "=" of the first ","-separated piece that
// begins with `key` and "=", untrimmed; empty when no piece does.
std::string container_label(const InstanceContainer& c, std::string_view key);

// Every container, in any state, whose `qvr.labels/uid` is exactly `uid`,
// in listing order. Throws "falha ao invocar docker ps" over Docker's error.
std::vector<InstanceContainer> list_instance_containers(kl::docker::Runtime& docker, const std::string& uid);

struct UndeployRecordState {
    enum class Kind { loaded, absent, corrupt } kind = Kind::absent;
    std::optional<kl::manifest::DeployRecord> record;  // when loaded
    std::string failure;                              // when corrupt: the whole chain
};

struct UndeployDiscovery {
    std::optional<kl::playbook::v3::TemplateV3> template_;
    std::vector<InstanceContainer> containers;
    std::vector<std::string> legacy_volumes;
    // Volumes named with the uid's prefix that the instance does not own
    // (no record lists them, no uid label, no container of it mounts them):
    // kept, and reported as such.
    std::vector<std::string> unowned_volumes;
    std::vector<std::string> networks;
    std::optional<std::filesystem::path> data_tree_base;
    std::optional<std::filesystem::path> secrets_dir;
    UndeployRecordState record;
    bool ambiguous_tree = false;
    std::string species;  // empty when unknown
    std::string data_root;
    std::vector<std::string> warnings;  // found on the way (volumes another instance claims)
};

struct UndeployItem {
    std::string kind;
    std::string id;
    std::string reason;
};

enum class RecordDisposition { remove, left_corrupted, absent };

struct UndeployPlan {
    std::vector<UndeployItem> containers;
    std::vector<UndeployItem> networks;
    std::vector<UndeployItem> decommissions;
    std::vector<std::string> preserve;
    std::vector<UndeployItem> volumes;
    // The outcome's `skipped` lines of what the plan keeps on purpose.
    std::vector<std::string> kept;
    std::vector<std::string> warnings;
    std::optional<UndeployItem> data_tree;
    std::optional<UndeployItem> secrets;
    RecordDisposition record_disposition = RecordDisposition::absent;
};

// Discovery; fails only when the containers cannot be listed or, with
// --templates-dir, the template cannot be had from it.
UndeployDiscovery discover_undeploy_targets(const UndeployRequest& request, UndeployHost& host);

// Discovery, planning, the purge confirmation, the lock and execution.
// Throws for the refusals (legacy instance, ambiguous tree, corrupt record
// or unresolvable template under --apply --purge-data, the confirmation,
// the lock); anything found but not removed is in the outcome.
UndeployData plan_undeploy(const UndeployRequest& request, UndeployHost& host);

// Carries the plan out on `record`: the instance's record as discovered
// (when it was loaded) under the lock the caller took; each removal is noted
// in it as a side effect. Never throws.
UndeployData execute_undeploy_plan(const UndeployPlan& plan, const UndeployDiscovery& discovery,
                                   const UndeployRequest& request, UndeployHost& host,
                                   kl::manifest::RunRecord& record);

// Why the data tree at `base` must not be purged, or nothing: it must be
// absolute, at least three components deep, end in the uid, not be a root
// the program protects, not be a symbolic link, and resolve (symbolic links
// above it followed) to <data_root>/apps/<uid> or
// <data_root>/assets/<species>/<uid> (any species when `species` is empty),
// compared component by component.
std::optional<std::string> purge_base_refusal(const std::filesystem::path& base, const std::string& uid,
                                              const std::string& data_root, const std::string& species);

// The `skipped` line of a volume the purge keeps because the instance does
// not own it.
std::string unowned_volume_entry(const std::string& volume);

// Whether `path` is `base` or lies below it, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The human report: the table for stdout, the warning, note and error
// lines for stderr, then the summary line for stdout.
struct UndeployText {
    std::string out;
    std::string err;
    std::string summary;
};
UndeployText render_undeploy_human(const UndeployData& data);

}  // namespace kl::removal
