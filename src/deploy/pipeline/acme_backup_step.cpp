// The acme_backup step of an applying network-appliance deploy: a copy of
// Traefik's ACME store, with its digest, before the containers change, so a
// store lost in the replacement can be written back. It never stops the
// deploy.

#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/reporter.hpp"
#include "manifest/paths.hpp"
#include "observe/acme_store.hpp"
#include "observe/traefik_acme.hpp"

namespace kl::deploy {

using observe::acme_snapshot_warning;
using observe::locate_traefik_acme;
using observe::snapshot_acme_store;

bool not_a_network_appliance(const DeployRun& run) {
    return run.tpl.identity.archetype != playbook::v3::Archetype::network_appliance;
}

void acme_backup_step(DeployRun& run) {
    const std::string live = locate_traefik_acme(run.docker());
    run.acme_live_store = live;
    try {
        const auto snapshot =
            snapshot_acme_store(live, kl::manifest::instance_dir(run.roots.home, run.args.instance_uid) / "acme-snapshots",
                                run.host.clock());
        if (!snapshot) return;
        run.acme_snapshot = snapshot;
        try {
            run.record.side_effect(manifest::SideEffectKind::acme_backup, snapshot->path.string(), true);
        } catch (const kl::Error&) {
            // The copy exists either way; the record only remembers it.
        }
    } catch (const kl::Error& e) {
        run.reporter.warn(acme_snapshot_warning(e));
    }
}

}  // namespace kl::deploy
