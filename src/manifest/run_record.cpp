/*
 * Passes each write to the store with the held record, and skips it when no record is held.
 */
#include "manifest/run_record.hpp"

namespace kl::manifest {

void RunRecord::enter(DeployState state) {
    if (record_) store_.set_state(*record_, state);
}

void RunRecord::checkpoint(const std::string& key, const std::string& value) {
    if (record_) store_.set_checkpoint(*record_, key, value);
}

void RunRecord::side_effect(SideEffectKind kind, const std::string& id, bool created_this_run) {
    if (record_) store_.record_side_effect(*record_, kind, id, created_this_run);
}

void RunRecord::orphan_removed(const std::string& component, const std::string& container_name) {
    if (!record_) return;
    // Erased before the call below, whose save then carries both changes; the other way round, the
    // erasure would stay in memory until some later write.
    record_->components.erase(component);
    store_.record_side_effect(*record_, SideEffectKind::orphan_removed, container_name, false);
}

void RunRecord::data_volume(const std::string& name) {
    if (record_) store_.add_data_volume(*record_, name);
}

void RunRecord::dependencies(std::vector<DepRecord> deps) {
    // Replaces the whole list, never merges; without a record the lambda does not run and `deps`
    // is dropped.
    save([&](DeployRecord& record) { record.deps = std::move(deps); });
}

void RunRecord::commit() {
    if (record_) store_.commit(*record_);
}

}  // namespace kl::manifest
