#pragma once
// One command's hold on an instance's deploy record: the record it works
// on, the store that saves it and the instance's lock, held for as long as
// the run record lives. Whatever a command writes to the record goes through
// here: a state entered, a checkpoint, a side effect (with its saga line),
// the dependencies, the commit, or a change saved as a whole. Without a
// record (a plan, an instance that has none) every write does nothing.
//
// A deploy step does not choose the record's state: the pipeline enters the
// state each step declares, and a step that ends the instance somewhere else
// than FAILED reports it (report_abandoned) for the pipeline to apply.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::manifest {

class RunRecord {
public:
    // `record` saved through `store` while `lock` is held; no record: the
    // writes do nothing.
    explicit RunRecord(DeployRecordStore store, std::optional<DeployLock> lock = std::nullopt,
                       std::optional<DeployRecord> record = std::nullopt)
        : store_(std::move(store)), lock_(std::move(lock)), record_(std::move(record)) {}

    RunRecord(RunRecord&&) = default;
    RunRecord& operator=(RunRecord&&) = default;

    // Reading: the record as the run has it, saved or not; null without one.
    explicit operator bool() const { return record_.has_value(); }
    const DeployRecord& operator*() const { return *record_; }
    const DeployRecord* operator->() const { return &*record_; }

    // Every write below saves the whole record and throws kl::Error when the
    // save fails; the change stays in memory either way.
    void enter(DeployState state);
    void checkpoint(const std::string& key, const std::string& value);
    // Saved, then its line appended to saga.jsonl.
    void side_effect(SideEffectKind kind, const std::string& id, bool created_this_run);
    // A dropped component's container removed: the component leaves
    // `components` in the same save that records the removal, so no reader
    // finds the removed container's id there.
    void orphan_removed(const std::string& component, const std::string& container_name);
    // Saved only when the volume is new to the record.
    void data_volume(const std::string& name);
    void dependencies(std::vector<DepRecord> deps);
    // COMMITTED, with last_good renewed from the current digests and id.
    void commit();
    // `change(DeployRecord&)`, then the save.
    template <class F>
    void save(F&& change) {
        if (!record_) return;
        std::forward<F>(change)(*record_);
        store_.save(*record_);
    }

    // `change(DeployRecord&)` in memory only: the next write saves it.
    template <class F>
    void amend(F&& change) {
        if (record_) std::forward<F>(change)(*record_);
    }
    // The same for code that notes its changes through a pointer; null
    // without a record.
    DeployRecord* amendable() { return record_ ? &*record_ : nullptr; }

    // A step's verdict that the instance is left ABANDONED (a container it
    // moved aside could not be put back, or the last run's copy still waits
    // for an operator); applied when the run fails.
    void report_abandoned() { abandoned_ = true; }
    // The state a failing run leaves: ABANDONED when reported, else FAILED.
    DeployState failed_state() const { return abandoned_ ? DeployState::ABANDONED : DeployState::FAILED; }

private:
    DeployRecordStore store_;
    std::optional<DeployLock> lock_;
    std::optional<DeployRecord> record_;
    bool abandoned_ = false;
};

}  // namespace kl::manifest
