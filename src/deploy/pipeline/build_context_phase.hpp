#pragma once

namespace kl::deploy {

struct DeployRun;

// The build_context phase: run_build_context over the run's template,
// effective inputs, record and reporter; the context is kept in the run.
void build_context_phase(DeployRun& run);

}  // namespace kl::deploy
