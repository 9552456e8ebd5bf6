#pragma once
// A need no running provider serves, with --provision-missing-assets: the
// need's options are deployed in turn, each as a singleton instance named
// after its species by a nested run of the whole pipeline, until one comes
// up healthy; then the need is provisioned again, with pauses while the
// provider is still starting. One level only: the nested deploy never
// cascades itself, and what it created stays whatever happens next.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/needs/provision_needs.hpp"

namespace kl::deploy::needs {

// The synthetic inputs of the provider's deploy: each of its required
// inputs, in name order, from the consumer's per-instance block (database,
// user, password; a fresh 32-character password when the need names none),
// else the input's scalar default, else "admin" for a user, the species for
// a host and "main" for anything else. Throws kl::Error "rendering
// per_instance.<field> for asset input `<name>`" over the language's error.
KeyValuePairs synthetic_inputs(const playbook::v3::TemplateV3& provider, const std::string& species,
                               const std::optional<playbook::v3::PerInstance>& per_instance,
                               const kl::eval::EvalContext& ctx);

// The nested deploy's arguments for option `species`.
DeployArgs cascade_deploy_args(const DeployArgs& consumer, const std::string& species, KeyValuePairs inputs);

// Polls the health of container `species` every 2 s for up to 60 s after
// `started`: healthy, or running without a health check, is success.
// Throws kl::Error for an unhealthy container, a time-out or docker failing.
void wait_for_asset_health(const std::string& species, const CascadePorts& ports,
                           const std::function<void(std::string_view)>& err);

// The pauses before provisioning attempts 2 to 5 after a cascade.
inline constexpr std::chrono::seconds kProvisionRetryPauses[] = {std::chrono::seconds(3), std::chrono::seconds(6),
                                                                 std::chrono::seconds(12), std::chrono::seconds(15)};

struct CascadeOutcome {
    std::optional<ProvisionedNeed> provisioned;
    // Set instead when provisioning still failed after the provider came up:
    // a need failure like any other.
    std::optional<kl::Error> need_failure;
};

// Throws kl::Error (final: not a need failure) when the need has no options
// or none of them came up.
CascadeOutcome cascade_provision(const std::string& need, const playbook::v3::Need& declared,
                                 const ProvisionRequest& request, const NeedsRun& run);

}  // namespace kl::deploy::needs
