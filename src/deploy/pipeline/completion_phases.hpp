#pragma once
// The phases of an applying run after its containers exist: the
// post_deploy hooks, the readiness of every container with what a failure
// leaves behind (the rollback to the previous containers or the refusal),
// and the end of a good run (reconcile, discard, commit).

#include "core/error.hpp"

namespace kl::deploy {

struct DeployRun;

void post_deploy_phase(DeployRun& run);

// Records and reports every gate; throws the readiness error when a
// component is not ready.
void readiness_phase(DeployRun& run);

// Once readiness has failed (reported and recorded as such): rolls back or
// refuses to, and returns the run's error, which says what was left where.
kl::Error readiness_failed(DeployRun& run, const kl::Error& readiness_error);

// Once readiness has passed: removes containers of dropped components,
// discards the old copies, stores the inputs and commits the record.
void finish_step(DeployRun& run);

}  // namespace kl::deploy
