// The deploy record's field tables: the one description from which its JSON
// reader and its pretty writer are derived.

#include "core/error.hpp"
#include "manifest/deploy_record.hpp"
#include "records/record.hpp"

namespace kl::manifest {

// These strings are the stored form of the state and what deploy_state_name returns. Changing one
// changes the file format, and records already on disk would hold a name the table no longer
// lists. A new state also needs a case in deploy_state_display_name, which does not read this
// table.
KL_DEFINE_ENUM(DeployState, "DeployState",
    {DeployState::PENDING, "PENDING"},
    {DeployState::PLANNING, "PLANNING"},
    {DeployState::PROVISIONING_DEPS, "PROVISIONING_DEPS"},
    {DeployState::RENDERED, "RENDERED"},
    {DeployState::CONTAINER_CREATED, "CONTAINER_CREATED"},
    {DeployState::READINESS_GATING, "READINESS_GATING"},
    {DeployState::HEALTHY, "HEALTHY"},
    {DeployState::COMMITTED, "COMMITTED"},
    {DeployState::FAILED, "FAILED"},
    {DeployState::ABANDONED, "ABANDONED"});

// None of the three keys is marked optional. It is the template object as a whole that
// DeployRecord may leave out.
KL_RECORD(TemplateRef, "TemplateRef",
    KL_FIELD("hash", hash),
    KL_FIELD("source", source),
    KL_FIELD("freshness", freshness));

// Each field may be absent on its own. DeployRecordStore::commit, for one, sets the other three
// and leaves version empty.
KL_RECORD(LastGood, "LastGood",
    KL_FIELD("version", version).omit_if_absent(),
    KL_FIELD("image_digest", image_digest).omit_if_absent(),
    KL_FIELD("rendered_spec_hash", rendered_spec_hash).omit_if_absent(),
    KL_FIELD("container_id", container_id).omit_if_absent());

// container_name has no omit mark, so it is written even for an entry that set_prior_container_id
// created and upsert_component has not yet filled.
KL_RECORD(ComponentDeployRecord, "ComponentDeployRecord",
    KL_FIELD("container_name", container_name),
    KL_FIELD("container_id", container_id).omit_if_absent(),
    KL_FIELD("prior_container_id", prior_container_id).omit_if_absent(),
    KL_FIELD("image_digest", image_digest).omit_if_absent());

KL_RECORD(Budgets, "Budgets",
    KL_FIELD("rollover", rollover),
    KL_FIELD("auto_correct", auto_correct),
    KL_FIELD("redo", redo),
    KL_FIELD("rollback", rollback));

// db_mutated may be missing on reading but is still written, while returns is also dropped when
// empty.
KL_RECORD(DepRecord, "DepRecord",
    KL_FIELD("need", need),
    KL_FIELD("asset_uid", asset_uid),
    KL_FIELD("owner", owner),
    KL_FIELD("user", user).omit_if_absent(),
    KL_FIELD("db", db).omit_if_absent(),
    KL_FIELD("db_mutated", db_mutated).with_default(),
    KL_FIELD("species", species).omit_if_absent(),
    KL_FIELD("on_decommission", on_decommission).omit_if_absent(),
    KL_FIELD("returns", returns).with_default().omit_if_empty());

// The names reach disk twice: in the record's side_effects and in the saga log line, both by way
// of SideEffectKindText.
KL_ENUM(SideEffectKind, "SideEffectKind",
    {SideEffectKind::acme_backup, "acme_backup"},
    {SideEffectKind::rename, "rename"},
    {SideEffectKind::acme_restore, "acme_restore"},
    {SideEffectKind::replace_in_place, "replace_in_place"},
    {SideEffectKind::network, "network"},
    {SideEffectKind::container, "container"},
    {SideEffectKind::rollback, "rollback"},
    {SideEffectKind::orphan_removed, "orphan_removed"},
    {SideEffectKind::discard_old, "discard_old"},
    {SideEffectKind::replace_retain, "replace_retain"},
    {SideEffectKind::undeploy_container, "undeploy_container"},
    {SideEffectKind::undeploy_network, "undeploy_network"},
    {SideEffectKind::undeploy_decommission, "undeploy_decommission"},
    {SideEffectKind::undeploy_path, "undeploy_path"});

}  // namespace kl::manifest

namespace kl::records {

// Any text: a kind this build does not record stays as it was written.
template <>
struct Codec<kl::manifest::SideEffectKindText> {
    // The text is not looked up in the SideEffectKind table. A stored kind "other_step" is read
    // into name as "other_step" and written back unchanged.
    static void read(Reader& r, kl::manifest::SideEffectKindText& out) { out.name = read_string(r); }
    static void write(const kl::manifest::SideEffectKindText& v, YamlValue& out) { out = YamlValue(v.name); }
    static bool empty(const kl::manifest::SideEffectKindText& v) { return v.name.empty(); }
};

}  // namespace kl::records

namespace kl::manifest {

// Keeps only the table's name for the kind, not the enumerator. This conversion lets
// record_side_effect build a SideEffect straight from a SideEffectKind.
SideEffectKindText::SideEffectKindText(SideEffectKind kind) : name(side_effect_kind_name(kind)) {}

// Must stay below the Codec specialization: C++ requires an explicit specialization to be declared
// before any use that would instantiate the general template.
KL_RECORD(SideEffect, "SideEffect",
    KL_FIELD("kind", kind),
    KL_FIELD("id", id),
    KL_FIELD("created_this_run", created_this_run));

KL_RECORD(HistoryEntry, "HistoryEntry",
    KL_FIELD("version", version),
    KL_FIELD("committed_at", committed_at),
    KL_FIELD("db_mutated", db_mutated).with_default());

// The fields fall into groups. The first four carry no mark, optional values vanish when absent,
// and the collections from deps to side_effects are written even when empty. The last four
// collections are dropped when empty. The key "template" maps to template_ref because template is
// a C++ keyword.
KL_RECORD(DeployRecord, "DeployRecord",
    KL_FIELD("instance_uid", instance_uid),
    KL_FIELD("species", species),
    KL_FIELD("idem_key", idem_key),
    KL_FIELD("state", state),
    KL_FIELD("template", template_ref).omit_if_absent(),
    KL_FIELD("rendered_spec_hash", rendered_spec_hash).omit_if_absent(),
    KL_FIELD("image_digest", image_digest).omit_if_absent(),
    KL_FIELD("container_id", container_id).omit_if_absent(),
    KL_FIELD("prior_container_id", prior_container_id).omit_if_absent(),
    KL_FIELD("archetype", archetype).omit_if_absent(),
    KL_FIELD("storage_base", storage_base).omit_if_absent(),
    KL_FIELD("deps", deps).with_default(),
    KL_FIELD("data_volumes", data_volumes).with_default(),
    KL_FIELD("checkpoints", checkpoints).with_default(),
    KL_FIELD("last_good", last_good).omit_if_absent(),
    KL_FIELD("history", history).with_default(),
    KL_FIELD("side_effects", side_effects).with_default(),
    KL_FIELD("budgets", budgets).with_default(),
    KL_FIELD("components", components).with_default().omit_if_empty(),
    KL_FIELD("needs_pins", needs_pins).with_default().omit_if_empty(),
    KL_FIELD("placeholder_secrets", placeholder_secrets).with_default().omit_if_empty(),
    KL_FIELD("inputs", inputs).with_default().omit_if_empty());

std::string_view deploy_state_name(DeployState s) { return kl::records::enum_name(s); }

// Display text is separate from the stored name: CONTAINER_CREATED is stored as
// "CONTAINER_CREATED" and shown as "ContainerCreated".
std::string_view deploy_state_display_name(DeployState s) {
    switch (s) {
        case DeployState::PENDING: return "Pending";
        case DeployState::PLANNING: return "Planning";
        case DeployState::PROVISIONING_DEPS: return "ProvisioningDeps";
        case DeployState::RENDERED: return "Rendered";
        case DeployState::CONTAINER_CREATED: return "ContainerCreated";
        case DeployState::READINESS_GATING: return "ReadinessGating";
        case DeployState::HEALTHY: return "Healthy";
        case DeployState::COMMITTED: return "Committed";
        case DeployState::FAILED: return "Failed";
        case DeployState::ABANDONED: return "Abandoned";
    }
    // Reached only by a value outside the listed enumerators. Leaving out a default case lets the
    // compiler warn when a new state has no text.
    return "";
}

std::string_view side_effect_kind_name(SideEffectKind kind) { return kl::records::enum_name(kind); }

std::string deploy_record_to_json(const DeployRecord& record) {
    return kl::records::to_json(record, kl::records::JsonLayout::pretty);
}

// A failure carries no file name from here, so DeployRecordStore::load adds the path as context.
DeployRecord deploy_record_from_json(std::string_view text) { return kl::records::read_json<DeployRecord>(text); }

}  // namespace kl::manifest
