#pragma once
// The template phases of the deploy: the template loaded and parsed, what
// an applying run records of it (effective inputs, idempotency key,
// template reference, storage base and the snapshot), its validation, the
// archetype defaults and the chosen profile.

namespace kl::deploy {

struct DeployRun;

// Loads the text from the chosen source (warning on stderr, in every
// format, when only an unverified local copy could be had) and parses it.
void load_template_phase(DeployRun& run);

// Applying runs, after load_template: effective inputs, idem_key, template
// reference, archetype and storage base written to the record, then the
// template snapshot "template.yaml" (0600) in the instance's directory.
void record_template_step(DeployRun& run);

void validate_phase(DeployRun& run);

// Skipped when the contract has no entry for the template's archetype.
bool archetype_unknown_to_contract(const DeployRun& run);
void apply_archetype_defaults_phase(DeployRun& run);

// Skipped without --profile.
bool no_profile(const DeployRun& run);
void apply_profile_phase(DeployRun& run);

}  // namespace kl::deploy
