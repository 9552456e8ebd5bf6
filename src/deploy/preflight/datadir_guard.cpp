/*
 * Works out whether a deploy is about to write into storage another container already writes to,
 * and refuses it if so. Inspect JSON is reduced to HostContainer values that keep writable mounts
 * only, find_datadir_collision compares these with the planned mounts, and
 * datadir_collision_message words the hit. check_datadir_collision chains these steps and throws,
 * while the preflight calls the same pieces to report a finding. Nothing is kept between calls, so
 * each one reads the host afresh.
 */
#include "deploy/preflight/datadir_guard.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adopt/path_tree.hpp"
#include "core/error.hpp"
#include "docker/inspect_documents.hpp"
#include "docker/runtime.hpp"

namespace kl::deploy {

namespace {

HostContainer host_container(const nlohmann::json& inspect) {
    const adopt::ObservedSpec observed = adopt::synthesize_spec_from_inspect(inspect);
    HostContainer out;
    out.name = observed.name;
    out.running = observed.running;
    if (auto uid = observed.labels.find("qvr.labels/uid"); uid != observed.labels.end()) out.uid = uid->second;
    // Walks HostConfig, RestartPolicy, Name one level at a time. A missing key, or a level that is
    // no object (`"HostConfig": null`), ends the walk with a null pointer; the policy then stays
    // empty and the container counts only while it runs.
    const nlohmann::json* policy = &inspect;
    for (const char* key : {"HostConfig", "RestartPolicy", "Name"}) {
        auto it = policy->is_object() ? policy->find(key) : policy->end();
        policy = policy->is_object() && it != policy->end() ? &*it : nullptr;
        if (!policy) break;
    }
    if (policy && policy->is_string()) out.restart_policy = policy->get<std::string>();
    // The comparison later has no read-only flag to look at: it takes each mount kept here for a
    // writer on host storage, so the filter must stay at this point.
    for (const adopt::ObservedMount& m : observed.mounts)
        if (m.kind != adopt::MountKind::tmpfs && !m.read_only) out.mounts.push_back({m.target, m.source, m.kind});
    return out;
}

// Running now, or back by itself at the next boot.
bool holds_its_mounts(const HostContainer& c) {
    return c.running || (!c.restart_policy.empty() && c.restart_policy != "no");
}

bool shares_source(const PlannedMount& planned, const HostMount& mount) {
    // A volume name has to match exactly and is never compared with a bind. For paths any relation
    // but unrelated counts, since two different path texts can still reach the same files.
    if (planned.named_volume) return mount.kind == adopt::MountKind::volume && mount.source == planned.source;
    return mount.kind == adopt::MountKind::bind &&
           adopt::compare_path_trees(planned.source, mount.source) != adopt::PathRelation::unrelated;
}

}  // namespace

std::vector<HostContainer> host_containers_from(const std::string& inspect_documents) {
    std::vector<HostContainer> out;
    for (const nlohmann::json& element : docker::read_inspect_documents(inspect_documents, ""))
        out.push_back(host_container(element));
    return out;
}

std::vector<HostContainer> inspect_host_containers(docker::Runtime& runtime) {
    return host_containers_from(runtime.inspect_all_containers());
}

std::optional<DatadirCollision> find_datadir_collision(const std::vector<PlannedMount>& planned,
                                                       const std::vector<HostContainer>& host,
                                                       std::string_view instance_uid) {
    for (const HostContainer& other : host) {
        if (!holds_its_mounts(other)) continue;
        // Unlabelled containers have an empty uid, so without the emptiness test a deploy with no
        // instance uid would exempt every one of them.
        if (!instance_uid.empty() && other.uid == instance_uid) continue;
        for (const PlannedMount& p : planned) {
            // The exemption goes by planned mount, not by host container: an existing `db` is
            // passed over for the mounts planned for `db`, yet still compared with those planned
            // for `app`.
            if (other.name == p.container || other.name == p.container + "__old") continue;
            for (const HostMount& m : other.mounts)
                if (shares_source(p, m))
                    return DatadirCollision{p.container, other.name, m.destination,       p.source,
                                            m.kind,      other.restart_policy, other.running};
        }
    }
    return std::nullopt;
}

std::string datadir_collision_message(const DatadirCollision& c) {
    const std::string kind = c.kind == adopt::MountKind::volume ? "volume nomeado" : "caminho";
    // Running takes precedence; the policy is named only for a stopped container, which
    // find_datadir_collision reports only when that policy is set and not `no`.
    const std::string state =
        c.other_running ? "rodando agora"
                        : fmt::format("parado, mas com restart policy `{}` — volta sozinho no próximo boot do host",
                                      c.other_restart_policy);
    return fmt::format(
        "recusando deploy: o container `{0}` está prestes a montar {1} `{2}` — o container `{3}` ({4}) já monta "
        "esse MESMO {1} (em `{5}` dentro dele). Prosseguir criaria DOIS containers escrevendo no mesmo diretório de "
        "dados ao mesmo tempo — risco real de corrupção, não uma coincidência inofensiva de deploy.\n\nEste comando "
        "NÃO para nem remove `{3}` — essa decisão é do OPERADOR:\n- Se `{3}` está obsoleto/errado: pare e remova "
        "você mesmo primeiro (`docker stop {3}` && `docker rm {3}`; se ele tem restart policy, rode `docker update "
        "--restart no {3}` ANTES de parar — senão ele volta sozinho no próximo boot) e rode o deploy de novo.\n- Se "
        "`{3}` deveria continuar servindo sob esse nome: não rode este deploy para `{0}` agora — investigue por que "
        "os dois apontam pro mesmo lugar antes de prosseguir.\n- Se a colisão é intencional e você assume o risco: "
        "`{6}`.",
        c.container, kind, c.source, c.other, state, c.other_destination, "--allow-datadir-collision");
}

void check_datadir_collision(const std::vector<ContainerSpec>& specs, bool allow_datadir_collision,
                             std::string_view instance_uid, docker::Runtime& runtime) {
    if (allow_datadir_collision) return;
    const std::vector<PlannedMount> planned = planned_host_mounts(specs);
    // With no planned host mount there is nothing to compare, so Docker is not asked and an
    // unreachable host cannot fail the deploy here.
    if (planned.empty()) return;
    const std::vector<HostContainer> host = kl::with_context(
        "datadir-collision guard could not inspect the host's containers", [&] { return inspect_host_containers(runtime); });
    if (auto collision = find_datadir_collision(planned, host, instance_uid))
        throw Error(datadir_collision_message(*collision));
}

}  // namespace kl::deploy
