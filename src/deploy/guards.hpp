#pragma once
// Three checks the deploy runs at fixed points. Each turns a state of the
// instance into findings, a refusal or a list of names; none changes the host.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/preflight_finding.hpp"
#include "docker/runtime.hpp"
#include "observe/phase_records.hpp"

namespace kl {
class Error;
}

namespace kl::deploy {

// "KESTROLANE_PLACEHOLDER_<key>": what a secret no source resolved is
// deployed with when its template lets it fall back to a placeholder.
std::string placeholder_value(std::string_view key);

// For each key still on its placeholder, in order: a warning finding for the
// preflight and the action item with the command that sets the real value.
std::pair<std::vector<PreflightFinding>, std::vector<observe::ActionRequired>> placeholder_secret_findings(
    std::string_view species, std::string_view instance_uid, const std::vector<std::string>& keys);

// Refuses (throws kl::Error with the refusal text) a deploy of an adopted
// instance whose container kept another name than the uid: the deploy would
// start a second container on the same data directory. `recreate_adopted`
// lifts the refusal. A missing or unreadable adoption record passes (the
// pipeline's own guard reports an unreadable one).
void check_adopted_container_conflict(const std::filesystem::path& adopted_root, std::string_view instance_uid,
                                      bool recreate_adopted);

// Why a deploy stops when the instance's adoption record exists but cannot
// be read: deploying from the bare template would lose what the adoption
// recorded. `error` is written with its whole chain.
std::string adoption_record_unreadable_message(std::string_view instance_uid, const kl::Error& error);

// The findings of the deploy's adoption guards, for the preflight to
// report: a conflict with an adopted container (blocking, or a warning
// marked overridden with `recreate_adopted`) and an adoption record that
// exists but cannot be read (blocking: deploying from the bare template
// would lose what the adoption recorded).
std::vector<PreflightFinding> adoption_guard_findings(const std::filesystem::path& adopted_root,
                                                      std::string_view instance_uid, bool recreate_adopted);

// The containers of an instance's listing whose `qvr.labels/component` is
// not in the template any more, in listing order. A container without a
// name or without that label (or with it empty) is passed over.
std::vector<kl::docker::ListedContainer> find_orphan_containers(const std::vector<kl::docker::ListedContainer>& listing,
                                                                const std::set<std::string>& component_ids);

}  // namespace kl::deploy
