#pragma once
// The create_container phase of an applying deploy: the rendered specs put
// on the host in place of the instance's running containers.

namespace kl::deploy {

struct DeployRun;

// Hands the run's specs, record and ACME copy to the replacement, keeps
// what it moved and created in `run.replaced`, reports the primary's short
// id and, in human output, the "Container started:" line.
void create_container_phase(DeployRun& run);

}  // namespace kl::deploy
