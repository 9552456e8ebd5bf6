#pragma once
// The state one deploy run carries from phase to phase. The pipeline builds
// it, each phase reads what the earlier ones left and adds its own results;
// a phase that produces something later phases need adds a member here.

#include <optional>
#include <vector>

#include "deploy/context/deploy_context.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/preflight_finding.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "roots/roots.hpp"
#include "templates/sources.hpp"

namespace kl::deploy {

class PhaseReporter;

struct DeployRun {
    DeployRun(DeployArgs args, PhaseReporter* reporter, kl::roots::Roots roots)
        : args(std::move(args)), reporter(reporter), roots(std::move(roots)), store(this->roots.home) {}

    // The arguments; `input` becomes the effective inputs (reused ones
    // first) once the template is recorded.
    DeployArgs args;
    // Null in a nested run (needs provisioning), which reports nothing.
    PhaseReporter* reporter;
    kl::roots::Roots roots;
    // The records under the home directory.
    kl::manifest::DeployRecordStore store;
    // Both exist exactly in a run with `apply`; the lock is held until the
    // run returns, on every path.
    std::optional<kl::manifest::DeployLock> lock;
    std::optional<kl::manifest::DeployRecord> record;

    // Guard findings first; the preflight adds its own, reports them all and
    // stops the run on a blocking one.
    std::vector<PreflightFinding> findings;

    // load_template: the text as loaded and where it came from; the parsed
    // template, which the default and profile merges then change in place.
    kl::templates::LoadedTemplate loaded;
    kl::playbook::v3::TemplateV3 tpl;
    // "sha256:" and the hex digest of the text as loaded (applying runs).
    std::string template_hash;
    // validate: the archetype contract compiled into the program.
    kl::validator::ContractIr contract;
    // build_context: what every later `${...}` reference is evaluated
    // against, with the run's secrets, placeholders and redaction list.
    DeployContext context;

    bool human() const { return args.human(); }
};

}  // namespace kl::deploy
