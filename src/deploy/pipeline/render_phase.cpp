// The render_compose phase: the instance's internal networks allocated (or,
// in a plan, named), then one container spec per component. The preflight
// renders the same specs earlier through render_specs, without touching
// the host.

#include <filesystem>
#include <optional>

#include "certs/acme_locator.hpp"
#include "certs/resolvers.hpp"
#include "certs/sync.hpp"
#include "core/files.hpp"
#include "deploy/containers/networks.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/render/component_spec.hpp"
#include "deploy/reporter.hpp"
#include "observe/acme_store.hpp"

namespace kl::deploy {

namespace {

// The certificate of `host` into `dir`: the one Traefik's store holds, else
// a provisional pair. A store that cannot be read, or is larger than any
// store Traefik writes, counts as none.
void export_certificate(docker::Runtime& docker, const std::filesystem::path& dir, const std::string& host) {
    std::optional<std::string> store;
    if (auto path = certs::find_traefik_acme_json(docker)) try {
            store = kl::read_file_if_exists(*path, observe::acme_store_max_bytes);
        } catch (const kl::Error&) {
        }
    certs::sync_traefik_certs(dir, host, store);
}

}  // namespace

std::vector<ContainerSpec> render_specs(DeployRun& run, bool prepare, bool quiet) {
    RenderRequest request;
    request.instance_uid = run.args.instance_uid;
    request.variant = run.args.variant;
    request.roots = run.roots;
    RenderHost host;
    host.prepare = prepare;
    host.export_certificate = [&run](const std::filesystem::path& dir, const std::string& name) {
        export_certificate(run.docker(), dir, name);
    };
    host.local_cert_resolvers = [&run] { return certs::traefik_acme_resolvers(run.docker()); };
    host.warn = [&run, quiet](std::string_view line) {
        if (!quiet) run.reporter.warn(line);
    };
    return build_component_specs(run.tpl, request, run.contract, run.context.eval, run.context.conditional_env,
                                 run.needs_env, host);
}

void render_compose_phase(DeployRun& run) {
    prepare_instance_networks(run.tpl, run.args.instance_uid, run.context.eval, run.args.apply, run.docker());
    run.specs = render_specs(run, run.args.apply && !run.args.dry_run, false);
}

}  // namespace kl::deploy
