#pragma once
// The per-instance deploy record (deploy.json) of the newer command family:
// what the last deploy did and how far it got. It changes on disk only through
// the DeployRecordStore below, bound to the root that holds the instance
// directories; each save rewrites the whole file atomically, so a reader sees
// the previous document or the new one, never a mixture.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::manifest {

enum class DeployState {
    PENDING,
    PLANNING,
    PROVISIONING_DEPS,
    RENDERED,
    CONTAINER_CREATED,
    READINESS_GATING,
    HEALTHY,
    COMMITTED,
    FAILED,
    ABANDONED,
};

// Its vocabulary (the upper-case names) is declared once, in the field
// table of the record.
KL_DECLARE_ENUM(DeployState);

std::string_view deploy_state_name(DeployState s);
// How messages show a state: "Pending", "ProvisioningDeps", "Committed", ...
std::string_view deploy_state_display_name(DeployState s);

struct TemplateRef {
    std::string hash;
    std::string source;
    std::string freshness;
    bool operator==(const TemplateRef&) const = default;
};

struct LastGood {
    std::optional<std::string> version;
    std::optional<std::string> image_digest;
    std::optional<std::string> rendered_spec_hash;
    std::optional<std::string> container_id;
    bool operator==(const LastGood&) const = default;
};

struct ComponentDeployRecord {
    std::string container_name;
    std::optional<std::string> container_id;
    std::optional<std::string> prior_container_id;
    std::optional<std::string> image_digest;
    bool operator==(const ComponentDeployRecord&) const = default;
};

struct Budgets {
    std::uint32_t rollover = 5;
    std::uint32_t auto_correct = 1;
    std::uint32_t redo = 2;
    std::uint32_t rollback = 1;
    bool operator==(const Budgets&) const = default;
};

// One need provisioned for the instance by a provider asset.
struct DepRecord {
    std::string need;
    std::string asset_uid;
    std::string owner;
    std::optional<std::string> user;
    std::optional<std::string> db;
    bool db_mutated = false;
    std::optional<std::string> species;
    std::optional<std::string> on_decommission;
    std::map<std::string, std::string> returns;
    bool operator==(const DepRecord&) const = default;
};

// What a side effect did. Serialized as its name ("acme_backup", ...,
// "undeploy_path"), the same text in deploy.json and in the saga log.
enum class SideEffectKind {
    acme_backup,            // deploy: ACME store snapshot written (id: its path)
    rename,                 // deploy: container moved aside ("<name>__old")
    acme_restore,           // deploy: ACME store restored (id: the snapshot)
    replace_in_place,       // deploy: container replaced in place
    network,                // deploy: network of a component
    container,              // deploy: container created
    rollback,               // deploy: container put back by a rollback
    orphan_removed,         // deploy: orphan container removed by reconcile
    discard_old,            // deploy: old copy removed ("<name>__old")
    replace_retain,         // replace cut: a customer container retained (id: "<its name>@<its full id>")
    undeploy_container,     // undeploy: container removed
    undeploy_network,       // undeploy: network removed
    undeploy_decommission,  // undeploy: dependency decommissioned (id: its asset uid)
    undeploy_path,          // undeploy: path removed
};

std::string_view side_effect_kind_name(SideEffectKind kind);

// A side effect's kind as deploy.json holds it: a text. The kinds this build
// records are the names of SideEffectKind; a record may hold another one (a
// build that records more kinds wrote it), which is read and written back as
// it is and which nothing acts on.
struct SideEffectKindText {
    std::string name;

    SideEffectKindText() = default;
    // A kind this build records is its name.
    SideEffectKindText(SideEffectKind kind);  // NOLINT(google-explicit-constructor)
    explicit SideEffectKindText(std::string text) : name(std::move(text)) {}
    bool operator==(const SideEffectKindText&) const = default;
};

// One change a deploy or undeploy made on the host.
struct SideEffect {
    SideEffectKindText kind = SideEffectKind::container;
    std::string id;
    bool created_this_run = false;
    bool operator==(const SideEffect&) const = default;
};

struct HistoryEntry {
    std::string version;
    std::string committed_at;
    bool db_mutated = false;
    bool operator==(const HistoryEntry&) const = default;
};

struct DeployRecord {
    std::string instance_uid;
    std::string species;
    std::string idem_key;
    DeployState state = DeployState::PENDING;
    std::optional<TemplateRef> template_ref;  // serialized as "template"
    std::optional<std::string> rendered_spec_hash;
    std::optional<std::string> image_digest;
    std::optional<std::string> container_id;
    std::optional<std::string> prior_container_id;
    std::optional<std::string> archetype;
    std::optional<std::string> storage_base;
    std::vector<DepRecord> deps;
    std::vector<std::string> data_volumes;
    std::map<std::string, std::string> checkpoints;
    std::optional<LastGood> last_good;
    std::vector<HistoryEntry> history;
    std::vector<SideEffect> side_effects;
    Budgets budgets;
    std::map<std::string, ComponentDeployRecord> components;
    std::map<std::string, std::string> needs_pins;
    std::set<std::string> placeholder_secrets;
    std::map<std::string, std::string> inputs;

    bool operator==(const DeployRecord&) const = default;

    // A new record as a deploy creates it when none is on disk.
    static DeployRecord create(std::string instance_uid, std::string species);

    // Atomically replaces `target` with this record (temporary file 0600,
    // fsync, rename, fsync of the directory).
    void write_to(const std::filesystem::path& target) const;

    // In-memory only; no-ops without a component name.
    void set_prior_container_id(const std::optional<std::string>& component, const std::string& container_id);
    void upsert_component(const std::optional<std::string>& component, const std::string& container_name,
                          const std::string& container_id, const std::optional<std::string>& image_digest);
};

// The largest deploy.json that is read.
inline constexpr std::size_t deploy_record_max_bytes = 16 * 1024 * 1024;

// The deploy records under one root: <root>/manifests/<uid>/deploy.json, with
// the saga log saga.jsonl beside it. The store takes no lock; writers of one
// instance hold its DeployLock.
class DeployRecordStore {
public:
    explicit DeployRecordStore(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // <root>/manifests/<uid> and its deploy.json.
    std::filesystem::path instance_dir(const std::string& uid) const;
    std::filesystem::path record_path(const std::string& uid) const;

    // The stored record, nullopt when deploy.json does not exist; throws
    // "lendo deploy-record {}" or "parse do deploy-record {}" otherwise.
    std::optional<DeployRecord> load(const std::string& uid) const;
    // What stands at uid's deploy.json, found as load finds it, for a
    // caller that asks only whether the instance has a record: nullopt when
    // nothing does (a link that leads nowhere included), else the kind of
    // file. Throws kl::Error "{path} is a symbolic link" when the file or its
    // instance directory is a link: what it leads to is never examined.
    std::optional<std::filesystem::file_type> record_file(const std::string& uid) const;
    // Writes the record to the deploy.json of its own instance_uid.
    void save(const DeployRecord& record) const;

    // Saving mutators: change the record in memory, then save it. A failed
    // save leaves the in-memory change in place.
    void set_state(DeployRecord& record, DeployState state) const;
    void set_checkpoint(DeployRecord& record, const std::string& phase, const std::string& value) const;
    // Appends unless already there; writes only when it appended.
    void add_data_volume(DeployRecord& record, const std::string& name) const;
    // Appends the side effect and saves the record; only then does the store
    // append its line to saga.jsonl, so a saga line always follows a saved
    // record (a failure after the save leaves the record saved, the line
    // missing, and the error returned).
    void record_side_effect(DeployRecord& record, SideEffectKind kind, const std::string& id,
                            bool created_this_run) const;
    // state COMMITTED; last_good from the current digests and container id.
    void commit(DeployRecord& record) const;

private:
    void append_saga_line(const DeployRecord& record, const SideEffect& effect) const;
    std::filesystem::path root_;
};

// The exact pretty-printed JSON text of deploy.json (no final newline).
std::string deploy_record_to_json(const DeployRecord& record);
// Reads deploy.json text; throws kl::Error with the reader's message. Only
// whitespace may follow the document.
DeployRecord deploy_record_from_json(std::string_view text);

}  // namespace kl::manifest
