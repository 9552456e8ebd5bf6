#pragma once
// Retaining a customer container during a replacement: its restart policy
// set to "no", renamed "<name>__qvr_antes" and stopped, in that order, the
// first two undone when the stop fails; the reversal that gives it back; and
// the retention record retido.json beside the instance's deploy.json.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// How long `docker stop` is waited for: the container's own stop time-out
// as `{{.Config.StopTimeout}}` prints it (Docker's 10 s when it prints none
// or nothing that reads; a negative one, which Docker waits out without end,
// counts as half an hour), plus `margin`.
std::chrono::milliseconds stop_wait(std::string_view stop_timeout, std::chrono::milliseconds margin);

// The payload of a retention's failure after which the container was not
// seen back as it was: the record must stay for `replace revert`.
struct RetentionLeft {};

// The three changes of a prepared retention; the stop is waited for as
// `stop_wait` says. A failed step is undone as far as Docker lets, and the
// container is then looked at: seen back under its own name with its policy
// and running state, the failure is thrown as it was, the stop's under "stop
// falhou; retenção desfeita". Otherwise (an undo that failed, a look that
// did not answer, a step Docker did not answer and may still carry out) it
// is thrown with RetentionLeft under "<step> falhou; retenção não desfeita:
// <how the container stands>".
void retain(docker::Runtime& docker, const Retido& retido, std::chrono::milliseconds stop_margin);

// prepare_retention, then retain.
Retido retain_old_container(docker::Runtime& docker, const std::string& name, const std::string& authorized_id,
                            const std::string& retido_em, std::chrono::milliseconds stop_margin);

// Removes the successor (when given), renames the retained container back
// when it still carries the retained name, starts it when it ran before,
// restores its policy; throws the first failed step. Each step may already
// be done (a retention or a reversal killed half-way): the container is
// then found under its own name with the recorded id, anything else there
// is refused.
// The steps of a reversal that were carried out, for a reversal that
// failed half-way to tell the operator only what is left.
struct RevertProgress {
    bool successor_removed = false;
    bool renamed_back = false;
    bool started = false;
};
void revert_retention(docker::Runtime& docker, const Retido& retido, const std::optional<std::string>& successor,
                      RevertProgress* done = nullptr);

// The same reversal as command lines for an operator; without the rename
// when the container already carries its own name again, without the
// start when it was already started.
std::vector<std::string> manual_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                             bool renamed = true, bool started = false);
// What is left of the reversal after a failed `revert_retention` that
// found the container `renamed` (still under its retained name).
std::vector<std::string> remaining_revert_steps(const Retido& retido, const std::optional<std::string>& successor,
                                                bool renamed, const RevertProgress& done);

// <root>/manifests/<instance_uid>/retido.json, without validation.
std::filesystem::path retention_record_path(const std::filesystem::path& root, const std::string& instance_uid);

// Atomic replacement, mode 0600. A failure is named by its step: "criando
// dir do registro de retenção <dir>", "abrindo tmp <temporary>", "escrevendo
// registro de retenção", "fsync do registro de retenção", "rename do
// registro de retenção para <record>".
void save_retention_record(const std::filesystem::path& root, const std::string& instance_uid, const Retido& retido);
// None when there is no record.
std::optional<Retido> load_retention_record(const std::filesystem::path& root, const std::string& instance_uid);
// A missing record counts as removed.
void remove_retention_record(const std::filesystem::path& root, const std::string& instance_uid);

}  // namespace kl::adopt
