/*
 * Gathers what the replacement needs from the run into one request, runs it and reports the new
 * primary container. The request also carries what the record said at the start, the ACME copy and
 * callbacks for pulling images and warning.
 */
#include "deploy/pipeline/create_container_phase.hpp"

#include "api/config_file.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/replace/container_replacement.hpp"
#include "deploy/reporter.hpp"

namespace kl::deploy {

void create_container_phase(DeployRun& run) {
    ReplacementRequest request;
    request.instance_uid = run.args.instance_uid;
    for (const auto& network : run.tpl.internal_networks) request.internal_network_ids.push_back(network.id);
    request.data_root = kl::api::resolve_data_root(run.roots);
    request.allow_datadir_collision = run.args.allow_datadir_collision;
    // Without a record at the start, the state and the known ids keep their defaults.
    if (const auto& at_start = run.record_at_start) {
        request.state_at_start = at_start->state;
        auto& known = request.known_container_ids;
        // Skips absent and empty ids. Repeats are kept, so an id that is both current and last
        // good is listed twice.
        const auto add = [&known](const std::optional<std::string>& id) {
            if (id && !id->empty()) known.push_back(*id);
        };
        add(at_start->container_id);
        add(at_start->prior_container_id);
        if (at_start->last_good) add(at_start->last_good->container_id);
        for (const auto& [key, component] : at_start->components) {
            add(component.container_id);
            add(component.prior_container_id);
        }
    }
    // Needs both the copy and the live path; with either one absent the request carries no guard.
    if (run.acme_snapshot && run.acme_live_store) request.acme = AcmeGuard{*run.acme_live_store, *run.acme_snapshot};
    request.pull = [&run](const std::string& image) {
        pull_image(run.docker(), image, run.args.offline, run.reporter.err());
    };
    request.warn = run.reporter.err();

    try {
        run.replaced = replace_containers(run.specs, request, run.docker(), run.record);
    } catch (const RecordWriteFailed& failed) {
        // Only a failed record write is rewrapped, so that it ends the run without counting as
        // this phase's failure. Other errors pass through as they are, and in both cases
        // `run.replaced` is left unassigned.
        throw UnreportedFailure{failed.error};
    }
    run.reporter.set_container_id(short_container_id(run.replaced.primary_container_id));
    if (run.human()) run.reporter.print(containers_started_line(run.specs, run.replaced.primary_container_id));
}

}  // namespace kl::deploy
