#pragma once
// The deploy preflight's questions to the Docker host, asked before the
// deploy changes anything: whether another container writes to the same
// data directory, publishes a host port this deploy publishes, whether the
// networks exist and the images are on the host (pulled when not). Each
// answer becomes a finding; a check that cannot run becomes the warning
// "preflight_check_skipped", never a failure of the whole. Blocking findings
// abort the deploy with one message that lists them all.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/container_spec.hpp"
#include "deploy/deploy_args.hpp"
#include "deploy/preflight_finding.hpp"
#include "docker/runtime.hpp"

namespace kl {
class Error;
}
namespace kl::manifest {
struct AdoptionRecord;
struct DeployRecord;
}  // namespace kl::manifest
namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// What the operator allowed and whether the registry may be asked.
struct PreflightFlags {
    bool offline = false;
    bool allow_datadir_collision = false;
    bool allow_port_conflict = false;
    bool allow_missing_image = false;
};

// What the consolidated preflight asks about one deploy.
struct PreflightRequest {
    const playbook::v3::TemplateV3* tpl = nullptr;
    std::string instance_uid;
    KeyValuePairs need_pins;  // `--need` alias=uid pairs, in command-line order
    // The run's record (its stored need pins); null in a plan.
    const manifest::DeployRecord* record = nullptr;
    PreflightFlags flags;
    std::filesystem::path adopted_root;
    // Renders the specs as the deploy will, but with no needs environment
    // and without touching the host; throws kl::Error when it cannot.
    std::function<std::vector<ContainerSpec>()> render;
    // Applies an adoption record's overrides to the rendered specs; throws
    // kl::Error when it cannot.
    std::function<void(std::vector<ContainerSpec>&, const manifest::AdoptionRecord&)> apply_adoption_overrides;
};

// The whole preflight, appending to `findings` (the guards' findings come
// first): the provider match of every need that is provisioned per instance
// (blocking when ambiguous or when its pin does not hold), then the specs
// rendered for it (with the adoption record's overrides when there is one)
// and the host checks over them. A render that fails is one warning and the
// host checks do not run. Never throws.
void run_preflight(std::vector<PreflightFinding>& findings, const PreflightRequest& request,
                   kl::docker::Runtime& runtime);

// The host checks over the rendered specs, in order: data directories (only
// when the specs mount something), published ports (only when they publish
// one), networks, images (a missing one pulled). Findings are appended to
// `findings`. The host is asked through the runtime: its Engine API when it
// speaks it, else docker's command line. Never throws.
void run_host_checks(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                     std::string_view instance_uid, const PreflightFlags& flags, kl::docker::Runtime& runtime);

// The warning that stands for every host check when the specs could not be
// rendered for the preflight: none of them runs.
PreflightFinding render_failed_finding(const kl::Error& error);

// How a need's provider match went wrong. The first three block the deploy;
// any other failure only means the match could not be verified.
enum class NeedMatchProblem { ambiguous, pin_not_found, species_not_allowed, other };
PreflightFinding need_match_finding(std::string_view need, NeedMatchProblem problem, std::string_view error_text);

// One container of the host's port listing and the host ports it publishes
// (ascending, each once).
using docker::PublishedPortsRow;

// The host port of a mapping text ("8080:80", "127.0.0.1:8080:80/udp");
// none for a text that publishes no fixed port ("80") or does not read.
std::optional<std::uint16_t> host_port_of_mapping(std::string_view mapping);

// Each spec's container name, then the name its replaced copy is kept under.
std::vector<std::string> own_container_names(const std::vector<ContainerSpec>& specs);

// The findings for a human: blocking ones first, then the others, each group
// stably sorted by code, a detail on its own line under its finding. Empty
// for no findings.
std::string render_preflight_report(const std::vector<PreflightFinding>& findings);

// The error text that aborts the deploy: the count and every blocking
// finding in the order found, without details.
std::string preflight_abort_message(const std::vector<PreflightFinding>& findings);

}  // namespace kl::deploy
