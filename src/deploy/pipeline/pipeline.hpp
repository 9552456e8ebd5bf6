#pragma once
// The deploy of one instance: an ordered list of steps, most of them phases
// reported to the run's PhaseReporter and checkpointed in its deploy record.
// Without `apply` the run plans: no lock, no record, no snapshot and nothing
// created on the host.

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/deploy_host.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::deploy {

struct DeployRun;
class PhaseReporter;

// The state a step moves the record to, and when.
struct StateEntry {
    kl::manifest::DeployState state;
    // Saved before the step's work, so that a run dying in it leaves this
    // state behind; otherwise saved once the work is done, with what the
    // step noted in the record. A failed save ends the run unreported.
    bool before_work = true;
};

// One step of the pipeline. Adding a phase is one entry in the list of
// pipeline_steps() (pipeline.cpp) and the function it runs.
struct PipelineStep {
    // The phase name reported and used as the checkpoint key; for an
    // unreported step, the name its absence is reported under.
    std::string_view name;
    bool reported = true;
    // Runs only when the deploy applies; a plan passes over it.
    bool apply_only = false;
    // The state the record enters with the step; none for most. Only the
    // runner enters it, in a run that keeps a record (and never for a
    // skipped step).
    std::optional<StateEntry> enters{};
    // A reported phase is then skipped (reported and checkpointed as such);
    // an unreported step is passed over. Null: never.
    bool (*skipped)(const DeployRun&) = nullptr;
    // The work; throws kl::Error to fail. Null while this build lacks it: the
    // run then ends there, "deploy phase `<name>` is not available in this
    // build yet".
    void (*run)(DeployRun&) = nullptr;
    // What the run ends with once the phase has failed (reported, and
    // recorded FAILED, or ABANDONED when the phase reported so): the phase's
    // own error when null.
    kl::Error (*after_failure)(DeployRun&, const kl::Error&) = nullptr;
};

// Every step in execution order.
const std::vector<PipelineStep>& pipeline_steps();

// Deploys (or plans) one instance on `host`, reported to `reporter`, which
// also writes every line the run shows. A nested run (a provider the needs
// deploy) runs on the consumer's host with a reporter of its own. Throws
// kl::Error with its context chain; the lock is released on return.
void run_deploy_pipeline(const DeployArgs& args, PhaseReporter& reporter, DeployHost& host);

// The `deploy` command's body on the command's host: the reporter (frames in
// jsonl), the pipeline, the human failure line and the terminal envelope.
// `args.output_format` is the effective format. Throws the pipeline's error
// with every secret value the run knew masked.
void run_deploy(const DeployArgs& args, DeployHost& host);

// `e` with every message of its chain masked with the run's secret values:
// what the process entry prints must not show a secret either.
kl::Error masked_error(const kl::Error& e, const PhaseReporter& reporter);

// The longest instance uid a deploy accepts, in bytes.
inline constexpr std::size_t kMaxInstanceUidBytes = 128;

// Refuses an instance uid that may not name the instance's files: longer
// than kMaxInstanceUidBytes (checked first), the adoption store's uid rule,
// and no leading "-" (it would read as an option to the tools the uid is
// handed to).
void check_instance_uid(std::string_view uid);

}  // namespace kl::deploy
