// The certificate-sync timer step of an applying run: a template that exports
// a certificate into a storage directory needs the timer that keeps the copy
// fresh after Traefik renews it. A timer that cannot be installed only warns.

#include <algorithm>

#include <fmt/format.h>

#include "certs/timer.hpp"
#include "core/error.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/reporter.hpp"
#include "output/style.hpp"
#include "templates/error_text.hpp"

namespace kl::deploy {

bool no_certificate_export(const DeployRun& run) {
    return std::none_of(run.tpl.storage.begin(), run.tpl.storage.end(), [](const playbook::v3::Storage& entry) {
        return entry.kind == playbook::v3::StorageKind::traefik_cert;
    });
}

void certs_sync_timer_step(DeployRun& run) {
    try {
        certs::install_certs_sync_timer();
    } catch (const kl::Error& e) {
        run.reporter.warn(fmt::format("{} timer `kestrolane-certs-sync` não instalado: {} — rode `kestrolane certs sync` "
                                      "à mão até corrigir\n",
                                      kl::style::yellow("warn:"), kl::templates::full_chain(e)));
    }
}

}  // namespace kl::deploy
