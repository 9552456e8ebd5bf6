#pragma once
// The phases that turn the evaluated template into the containers to create,
// up to where a plan ends: the image built when the template declares one,
// the consolidated preflight, the needs, the networks and container specs,
// and the adoption record's overrides with the specs' fingerprint. Then the
// applying run's steps before the containers change: the ACME store copy
// (network appliances) and the certificate-sync timer.

#include <vector>

namespace kl::manifest {
struct AdoptionRecord;
}

namespace kl::deploy {

struct DeployRun;
struct ContainerSpec;

void build_image_phase(DeployRun& run);

// Reports every finding (the guards' first) and fails with the abort text
// when one blocks.
void preflight_phase(DeployRun& run);

// Skipped in a plan: nothing is provisioned before the deploy applies.
bool needs_not_provisioned(const DeployRun& run);
void provision_needs_phase(DeployRun& run);

void render_compose_phase(DeployRun& run);

// The adoption record's overrides, the specs printed (with the docker
// command they stand for in a plan) and, in an applying run, the specs'
// hash with the record's state RENDERED.
void apply_adoption_overrides_phase(DeployRun& run);

// Applying runs of a network appliance only.
bool not_a_network_appliance(const DeployRun& run);
void acme_backup_step(DeployRun& run);

// Applying runs whose template exports a certificate.
bool no_certificate_export(const DeployRun& run);
void certs_sync_timer_step(DeployRun& run);

// The specs as the run renders them: `prepare` lets the rendering create
// storage and export certificates; `quiet` drops its warnings (the
// preflight's render, which the real one repeats).
std::vector<ContainerSpec> render_specs(DeployRun& run, bool prepare, bool quiet);

// The adoption record's overrides applied to every spec in order, a value
// that could not be restored warned of on each pass (the preflight's and
// the phase's). Values taken from the secret store join the run's
// redactions.
void apply_adoption_record(DeployRun& run, std::vector<ContainerSpec>& specs,
                           const manifest::AdoptionRecord& record);

}  // namespace kl::deploy
