#pragma once
// Retaining a customer container during a replacement: its restart policy
// set to "no", renamed "<name>__qvr_antes" and stopped, in that order, the
// first two undone when the stop fails; the reversal that gives it back; and
// the retention record retido.json beside the instance's deploy.json.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adopt/replace_records.hpp"
#include "docker/runtime.hpp"

namespace kl::adopt {

inline constexpr std::string_view kRetainedSuffix = "__qvr_antes";

// One container as the retention sees it.
struct InspectedState {
    std::string id;
    std::string restart_policy;  // "no" when Docker reports none; "on-failure:N" with its count
    bool running = false;
    bool operator==(const InspectedState&) const = default;
};

// A docker step: nothing on success; throws "docker <label> falhou: <its
// trimmed error output>", or "invocando docker <label>" over the start error.
void docker_step(const std::string& label, const std::function<docker::TakeoverRun()>& run);

// None when Docker says it has no such container; throws when docker cannot
// be started, when Docker fails the inspect for another reason (the engine
// down or silent: its own words) or prints an unexpected line.
std::optional<InspectedState> inspect_container_state(docker::Runtime& docker, const std::string& name);

// Throws "invocando docker image inspect" over the start error.
bool image_present(docker::Runtime& docker, const std::string& reference);
// Throws "invocando docker pull" when Docker cannot be asked, or "pull de
// `<ref>` falhou: <Docker's refusal>".
void pull_image(docker::Runtime& docker, const std::string& reference);

// What a retention of `name` would record, changing nothing: throws
// "container `<name>` não existe", "container_mudou: ..." or
// "retido_ja_existe: ...". The record is written before `retain` so that a
// run killed at any point leaves what the reversal needs.
Retido prepare_retention(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                         const std::string& retido_em);

// The three changes of a prepared retention. Throws a failed step, or "stop
// falhou; retenção desfeita" over the stop's failure (the rename and policy
// then undone). A failed rename restores the previous policy before it is
// reported.
void retain(docker::Runtime& docker, const Retido& retido);

// prepare_retention, then retain.
Retido retain_old_container(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                            const std::string& retido_em);

// Removes the successor (when given), renames the retained container back
// when it still carries the retained name, starts it when it ran before,
// restores its policy; throws the first failed step. Each step may already
// be done (a retention or a reversal killed half-way): the container is
// then found under its own name with the recorded id, anything else there
// is refused.
void revert_retention(docker::Runtime& docker, const Retido& retido, const std::optional<std::string>& successor);

// The same reversal as command lines for an operator; without the rename
// when the container already carries its own name again.
std::vector<std::string> manual_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                             bool renamed = true);

// <root>/manifests/<instance_uid>/retido.json, without validation.
std::filesystem::path retention_record_path(const std::filesystem::path& root, const std::string& instance_uid);

// Atomic replacement, mode 0600.
void save_retention_record(const std::filesystem::path& root, const std::string& instance_uid, const Retido& retido);
// None when there is no record.
std::optional<Retido> load_retention_record(const std::filesystem::path& root, const std::string& instance_uid);
// A missing record counts as removed.
void remove_retention_record(const std::filesystem::path& root, const std::string& instance_uid);

}  // namespace kl::adopt
