#pragma once
// The deploy's provision_needs phase: every need with a per-instance block
// provisioned by its provider asset, in name order; the values the provider
// hands back given to the consumer's containers (environment), to its
// references (`${needs.<need>...}`, `${asset.<need>...}`), its secrets and
// inputs; the consumer's credentials checked against the provider; and,
// with --provision-missing-assets, a missing provider deployed on the spot
// (cascade.hpp).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/needs/provision_need.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::deploy {
struct DeployContext;
class PhaseReporter;
}  // namespace kl::deploy

namespace kl::deploy::needs {

struct ProvisionedNeeds {
    // Environment values for the consumer's containers.
    std::map<std::string, std::string> env;
    // One per provisioned need, in provisioning order.
    std::vector<kl::manifest::DepRecord> deps;
};

using ProvisionFn = std::function<ProvisionedNeed(const ProvisionRequest&, const kl::eval::EvalContext&)>;

// What the cascade needs beyond provisioning: the nested deploy of a
// provider, the provider's template, and time.
struct CascadePorts {
    // Runs the whole pipeline for the provider (no reporter); throws to fail.
    std::function<void(const DeployArgs&)> deploy;
    // The provider template of a species (the consumer's templates
    // directory and offline flag apply).
    std::function<playbook::v3::TemplateV3(const std::string& species)> fetch_template;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The run's Docker runtime, asked for the provider's health.
    kl::docker::Runtime* docker = nullptr;
};

// One run of the phase.
struct NeedsRun {
    const DeployArgs* args = nullptr;
    DeployContext* context = nullptr;
    // The run's record; null without one (a plan never provisions).
    kl::manifest::DeployRecord* record = nullptr;
    // Told of every value the run must mask from now on; null in a nested run.
    PhaseReporter* reporter = nullptr;
    // Where the provider's secrets and the consumer's exported secrets live.
    std::filesystem::path secrets_root;
    // Provisioning of one need (provision_need over the host's Docker, the
    // adoption records, the secret store and the catalogue).
    ProvisionFn provision;
    // The run's Docker runtime, for the credential check.
    kl::docker::Runtime* docker = nullptr;
    CascadePorts cascade;
    // Progress lines (stdout for a human, stderr in machine formats so that
    // stdout holds only the envelope or the frames) and warnings (stderr).
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// Throws kl::Error "aborting deploy: need `N` failed to provision", the
// credential check's abort, the missing-return error or a cascade's final
// error.
ProvisionedNeeds provision_needs(const playbook::v3::TemplateV3& tpl, NeedsRun& run);

// The values a run must mask once `provisioned` is known: the provider's
// admin credential and every value its function returned, but for one that
// repeats what the deploy shows or hands on in the clear anyway: the
// consumer's own `database` (the schema gate and drift name it), the
// provider's uid and container name (the progress lines and the record name
// them), its network, species and version (plain values a need exports).
// Such a value that is also a secret by another road (a resolved secret, the
// consumer's password, an export marked secret) stays masked by that road.
std::vector<std::string> provisioned_secrets(const ProvisionedNeed& provisioned,
                                             const std::optional<std::string>& database);

}  // namespace kl::deploy::needs
