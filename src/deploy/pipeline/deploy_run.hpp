#pragma once
// The state one deploy run carries from phase to phase. The pipeline builds
// it, each phase reads what the earlier ones left and adds its own results;
// a phase that produces something later phases need adds a member here.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/deploy_host.hpp"
#include "deploy/preflight_finding.hpp"
#include "deploy/replaced_containers.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"
#include "observe/acme_store.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "roots/roots.hpp"
#include "templates/sources.hpp"

namespace kl::deploy {

class PhaseReporter;

struct DeployRun {
    DeployRun(DeployArgs args, PhaseReporter& reporter, DeployHost& host)
        : args(std::move(args)), reporter(reporter), host(host), roots(host.roots),
          record(kl::manifest::DeployRecordStore(roots.home)) {}

    // The arguments; `input` becomes the effective inputs (reused ones
    // first) once the template is recorded.
    DeployArgs args;
    // Where the run reports its phases and writes every line it shows; a
    // nested run (needs provisioning) has one of its own that nobody reads
    // beyond its text.
    PhaseReporter& reporter;
    // The command's ports: runtime, text, clocks, processes; and its roots.
    DeployHost& host;
    const kl::roots::Roots& roots;
    // The instance's record with its lock, both exactly in a run with
    // `apply` (the lock held until the run returns, on every path); the
    // record's only way to the disk. The runner enters the states the steps
    // declare and checkpoints them; a step reads it, notes what it found and
    // reports its side effects and verdicts there.
    kl::manifest::RunRecord record;
    // The record as the run loaded it, before any change; none when the
    // instance had none. What a rollback restores is described by it.
    std::optional<kl::manifest::DeployRecord> record_at_start;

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

    // provision_needs: the environment the providers hand the containers;
    // empty in a plan.
    std::map<std::string, std::string> needs_env;
    // render_compose: one spec per container, the primary's last; after
    // apply_adoption_overrides, with the adoption record's overrides.
    std::vector<ContainerSpec> specs;
    // apply_adoption_overrides: component -> container name (the hooks'
    // way to a component's container).
    std::map<std::string, std::string> component_containers;
    // acme_backup (network appliances): where Traefik's live store was
    // looked for, and the copy taken of it; the restore and the check after
    // the readiness gates run only with a copy.
    std::optional<std::string> acme_live_store;
    std::optional<observe::AcmeSnapshot> acme_snapshot;
    // create_container: the containers moved aside, replaced in place and
    // created, and the primary's new id.
    ReplacedContainers replaced;

    bool human() const { return args.human(); }

    // The host's Docker runtime.
    kl::docker::Runtime& docker() const { return host.runtime(); }
};

// A failure that ends the run without being reported as the failure of the
// phase it happened in (a record write on the success path): the pipeline
// throws `error` as it is and leaves the record's state alone.
struct UnreportedFailure {
    kl::Error error;
};

// A write of the run's record (a no-op without one) whose failure ends the
// run unreported.
template <class F>
void save_record_or_end(F&& write) {
    try {
        write();
    } catch (const kl::Error& e) {
        throw UnreportedFailure{e};
    }
}

}  // namespace kl::deploy
