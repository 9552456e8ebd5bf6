// undeploy's executor: runs under the instance's deploy lock, lists the
// containers again, runs the uninstall hooks while they still run, removes
// what the plan names (re-checking ownership first), decommissions the
// provisioned needs, purges the data tree, the legacy volumes and the
// secrets, and removes the record directory last unless the removal was
// partial, so that a second run resumes it.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "deploy/needs/asset_functions.hpp"
#include "deploy/needs/asset_registry.hpp"
#include "deploy/needs/provision_need.hpp"
#include "deploy/removal/undeploy.hpp"
#include "deploy/replace/prior_containers.hpp"

namespace kl::removal {

namespace fs = std::filesystem;
using kl::manifest::SideEffectKind;

namespace {

// Cleanup hooks run a database dump or similar before the data goes, and a
// hook cut short is only a warning while the purge goes on: they get as long
// as a volume backup (a dump of a large database takes hours), never forever.
constexpr std::chrono::hours kHookLimit{6};

// Working state shared by the passes of one undeploy. The references belong to the caller and must
// outlive it; only the record, the outcome and the flags change. A pass that cannot finish appends
// to out.errors or out.warnings and returns, so the later passes still run. The three partial
// flags carry failures to dispose_record, which keeps the record when one of them is set. live is
// filled once by relist and is what the hooks, the tree check and the container removal work from.
struct Execution {
    const UndeployPlan& plan;
    const UndeployDiscovery& discovery;
    const UndeployRequest& request;
    UndeployHost& host;
    kl::manifest::RunRecord& record;  // the instance's, when loaded
    UndeployData out;
    bool containers_partial = false;
    bool tree_partial = false;
    bool volumes_partial = false;
    std::vector<InstanceContainer> live{};

    // Notes a finished removal in the run record. Callers reach it only after the removal itself
    // succeeded, so a noted effect is one that happened.
    void side_effect(SideEffectKind kind, const std::string& id) {
        try {
            record.side_effect(kind, id, true);
        } catch (const kl::Error&) {
            // The removal happened; a record that cannot take the note must
            // not turn it into a failure (the directory goes at the end).
        }
    }
    const std::string& uid() const { return request.instance_uid; }
};

// Replaces the containers seen at discovery with a listing taken under the lock, because
// containers may have come or gone between the plan and the lock.
void relist(Execution& x) {
    try {
        x.live = list_instance_containers(x.host.docker, x.uid());
    } catch (const kl::Error& e) {
        x.out.errors.push_back(fmt::format("re-listagem sob lock falhou: {}", kl::chain_text(e)));
        // What was not listed cannot be counted as removed, so the record has to stay for another
        // run.
        x.containers_partial = true;
    }
}

// Whether a live container mounts something inside the planned base; a
// base no container's mounts name is refused.
bool tree_confirmed(Execution& x, const fs::path& base) {
    // Tells "mounts were seen and none fits" from "no mounts were seen at all"; only the first
    // speaks against the base.
    bool any_sources = false;
    for (const auto& c : x.live) {
        auto mounts = x.host.docker.container_mounts(c.name);
        // A container whose mounts are unknown or empty proves nothing either way and does not
        // count as a source.
        if (!mounts || mounts->empty()) continue;
        any_sources = true;
        for (const auto& m : *mounts)
            if (path_within(fs::path(m.source), base)) return true;
    }
    // Reached without a match. With no mounts to compare, as in a resumed run whose containers are
    // already gone, the planned base stands; with mounts that all point elsewhere it is refused.
    return !any_sources;
}

// Runs the template's cleanup hooks inside live containers, so it must come before
// remove_containers. Discovery loads a template only under --purge-data, so a plain undeploy
// returns at the first test. A hook that is skipped or fails leaves a warning and sets no partial
// flag.
void run_hooks(Execution& x) {
    const auto& t = x.discovery.template_;
    if (!t || !t->lifecycle || !t->lifecycle->on_uninstall || t->lifecycle->on_uninstall->cleanup.empty()) return;
    // The main container is the one named exactly like the uid; the others are reached through
    // their component label.
    const bool main_listed =
        std::any_of(x.live.begin(), x.live.end(), [&](const InstanceContainer& c) { return c.name == x.uid(); });
    // Being listed is not enough: one inspect must show the container running and still labelled
    // with this uid, or a command could run in a container that has since taken the name.
    bool main_ok = false;
    if (main_listed) {
        try {
            auto owner = kl::deploy::inspect_container_owner(x.host.docker, x.uid());
            main_ok = owner && owner->running && owner->uid == x.uid();
        } catch (const kl::Error&) {
            main_ok = false;
        }
    }
    // Without a verified main container no hook runs at all, not even one aimed at another
    // component.
    if (!main_ok) {
        x.out.warnings.push_back(
            "on_uninstall.cleanup pulado: container principal não está rodando ou re-check §5.8 recusou (ownership "
            "divergente/sumido)");
        return;
    }
    // Component label to container name. If two containers carry the same component, the later one
    // in the listing replaces the earlier.
    std::map<std::string, std::string> components;
    for (const auto& c : x.live)
        if (std::string comp = container_label(c, "qvr.labels/component"); !comp.empty()) components[comp] = c.name;

    for (const auto& hook : t->lifecycle->on_uninstall->cleanup) {
        std::string target = x.uid();
        // A hook without a component runs in the main container. One that names a component with
        // no live container is skipped rather than sent to the main one.
        if (hook.component) {
            auto it = components.find(*hook.component);
            if (it == components.end()) {
                x.out.warnings.push_back(
                    fmt::format("hook `{}`: component `{}` sem container vivo — pulado", hook.id, *hook.component));
                continue;
            }
            target = it->second;
        }
        // Conditions are not evaluated. One that mentions user.confirms_destroy_data counts as
        // met, since hooks are reached only under --purge-data; one that does not mention it skips
        // the hook.
        if (hook.condition && hook.condition->find("user.confirms_destroy_data") == std::string::npos) {
            x.out.warnings.push_back(fmt::format("hook `{}`: condition `{}` não avaliável no undeploy — pulado",
                                                 hook.id, *hook.condition));
            continue;
        }
        if (hook.action != "docker_exec" || !hook.command || hook.command->empty()) {
            x.out.warnings.push_back(
                fmt::format("hook `{}`: action `{}` não implementada no undeploy — pulada", hook.id, hook.action));
            continue;
        }
        try {
            auto run = x.host.docker.exec_in_container(target, *hook.command, kHookLimit);
            // A nonzero exit is the command's own failure and is reported with its error output;
            // the catch below handles an exec that could not be carried out. Either way the next
            // hook still runs.
            if (run.exit_code != 0)
                x.out.warnings.push_back(
                    fmt::format("hook `{}` falhou: {}", hook.id, kl::trim_unicode_whitespace(run.err)));
        } catch (const kl::Error& e) {
            x.out.warnings.push_back(fmt::format("hook `{}`: docker exec indisponível: {}", hook.id, kl::chain_text(e)));
        }
    }
}

// Handles each listed container on its own, so one failure does not stop the rest. Each is
// inspected again just before removal, because the hooks may have run for hours since the listing.
// Whatever is not confirmed gone sets containers_partial, which keeps the record.
void remove_containers(Execution& x) {
    for (const auto& c : x.live) {
        std::optional<kl::docker::ContainerOwner> owner;
        try {
            owner = kl::deploy::inspect_container_owner(x.host.docker, c.name);
        } catch (const kl::Error& e) {
            x.out.errors.push_back(fmt::format("inspect de `{}` falhou: {}", c.name, kl::chain_text(e)));
            x.containers_partial = true;
            continue;
        }
        if (!owner) {
            // Gone only when Docker says so; an inspect that failed for
            // another reason proves nothing.
            if (x.host.docker.container_state(c.name).presence == kl::docker::Presence::absent) {
                x.out.removed_containers.push_back(c.name);
            } else {
                x.out.errors.push_back(fmt::format("inspect de `{}` falhou: Docker não confirmou que sumiu", c.name));
                x.containers_partial = true;
            }
            continue;
        }
        // The name now belongs to a container with another uid label or none. It is left alone and
        // reported both as skipped and as an error.
        if (owner->uid != x.uid()) {
            x.out.skipped.push_back(c.name);
            x.out.errors.push_back(fmt::format("recusando remover `{}`: pertence a uid `{}` (§5.8)", c.name,
                                               owner->uid.value_or("<sem label>")));
            x.containers_partial = true;
            continue;
        }
        // The id the owner check saw: a container that took the name since
        // is not touched.
        try {
            auto refusal = x.host.docker.remove_container_forced(owner->id);
            // A refusal saying "No such container" means it vanished between the inspect and the
            // removal. The goal is reached, so it counts as removed, but no side effect is noted
            // because this run did not remove it.
            if (refusal && refusal->find("No such container") == std::string::npos) {
                x.out.errors.push_back(fmt::format("docker rm -f {}: {}", c.name, *refusal));
                x.containers_partial = true;
            } else if (refusal) {
                x.out.removed_containers.push_back(c.name);
            } else {
                x.out.removed_containers.push_back(c.name);
                x.side_effect(SideEffectKind::undeploy_container, c.name);
            }
        } catch (const kl::Error& e) {
            x.out.errors.push_back(fmt::format("docker rm -f {}: {}", c.name, kl::chain_text(e)));
            x.containers_partial = true;
        }
    }
}

// Must follow remove_containers: until those are gone the networks still count them as attached. A
// network that stays is reported but sets no partial flag.
void remove_networks(Execution& x) {
    for (const auto& item : x.plan.networks) {
        // Only a confirmed count of 0 allows removal. A count of 1 differs from 0, and so does an
        // empty optional from a count that could not be taken; both skip the network.
        if (x.host.docker.network_container_count(item.id) != std::optional<std::uint64_t>(0)) {
            x.out.skipped.push_back(fmt::format("network {} (ocupada ou inacessível)", item.id));
            continue;
        }
        try {
            if (auto refusal = x.host.docker.remove_network(item.id)) {
                x.out.warnings.push_back(fmt::format("network rm {}: {}", item.id, *refusal));
                continue;
            }
            x.out.removed_networks.push_back(item.id);
            x.side_effect(SideEffectKind::undeploy_network, item.id);
        } catch (const kl::Error& e) {
            x.out.warnings.push_back(fmt::format("network rm {}: {}", item.id, kl::chain_text(e)));
        }
    }
}

// Calls the decommission function on each asset that provisioned something for this instance.
// Needs released successfully go into done_needs, from which the caller works out the residual
// dependencies. Failures become warnings and do not hold back the later purge.
void decommission(Execution& x, std::set<std::string>& done_needs) {
    if (!x.record) return;
    for (const auto& item : x.plan.decommissions) {
        // The plan item carries only its id, so the dependency is found again by rebuilding the
        // same "asset_uid:function" text that build_plan wrote. The two formats must stay equal.
        auto dep = std::find_if(x.record->deps.begin(), x.record->deps.end(), [&](const kl::manifest::DepRecord& d) {
            return d.on_decommission && fmt::format("{}:{}", d.asset_uid, *d.on_decommission) == item.id;
        });
        if (dep == x.record->deps.end()) continue;
        // The asset is looked up by species as well as uid, so without a species there is nothing
        // to search for.
        if (!dep->species) {
            x.out.warnings.push_back(fmt::format(
                "decommission {}: registro antigo sem `species` — pulado (libere manualmente no asset)", item.id));
            continue;
        }
        // One try covers the lookup, the credential and the call, so an asset that has disappeared
        // is reported in the same way as a function that failed.
        try {
            auto asset = deploy::needs::discover_assets(x.host.docker, x.host.roots.adopted, "", {*dep->species},
                                                        dep->asset_uid);
            if (!asset) throw kl::Error(kl::deploy::needs::asset_not_found_text("", {*dep->species}));
            const auto provider = x.host.provider_template(asset->species);
            const std::string credential =
                kl::deploy::needs::resolve_admin_credential(provider, asset->uid, x.host.roots.secrets);
            kl::deploy::needs::FunctionParams params;
            if (dep->db) params["db_name"] = *dep->db;
            if (dep->user) params["user"] = *dep->user;
            params["consumer_uid"] = dep->owner;
            // Applied last, so a returned value replaces an earlier parameter of the same name: a
            // return called "user" wins over dep->user.
            for (const auto& [k, v] : dep->returns) params[k] = v;
            kl::deploy::needs::invoke_asset_function(provider, *dep->on_decommission, params, *asset, credential,
                                                     x.host.docker);
        } catch (const kl::Error& e) {
            x.out.warnings.push_back(
                fmt::format("decommission {} (need `{}`) falhou: {}", item.id, dep->need, kl::chain_text(e)));
            continue;
        }
        x.out.decommissioned.push_back(item.id);
        done_needs.insert(dep->need);
        x.side_effect(SideEffectKind::undeploy_decommission, item.id);
    }
}

// Removes the instance's data tree. tree_partial is already true on entry and is cleared only on
// the last line, so every early return leaves the removal marked as partial and the record in
// place.
void purge_tree(Execution& x, const fs::path& base) {
    if (auto refusal = purge_base_refusal(base, x.uid(), x.discovery.data_root, x.discovery.species)) {
        x.out.errors.push_back(*refusal);
        return;
    }
    std::error_code ec;
    // With nothing to preserve the whole base goes in one call. A base that is already missing is
    // no error for remove_all, so a repeated run passes here.
    if (x.plan.preserve.empty()) {
        fs::remove_all(base, ec);
        if (ec) {
            x.out.errors.push_back(fmt::format("removendo árvore `{}`: {}", base.string(), ec.message()));
            return;
        }
    } else {
        // The names first, then the removals: a directory is not changed
        // under its own iteration.
        std::vector<fs::path> entries;
        fs::directory_iterator it(base, ec), end;
        if (ec) {
            x.out.errors.push_back(fmt::format("lendo árvore `{}`: {}", base.string(), ec.message()));
            return;
        }
        // The loop also ends when increment fails, so the check after it tells a complete list
        // from a broken one. Nothing is deleted on the strength of a partial list.
        for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        if (ec) {
            x.out.errors.push_back(ec.message());
            return;
        }
        for (const auto& entry : entries) {
            const std::string name = entry.filename().string();
            // Names are compared with the entries directly under the base. With preserve holding
            // "backups", base/backups stays whole, while base/db/backups goes along with db.
            if (std::find(x.plan.preserve.begin(), x.plan.preserve.end(), name) != x.plan.preserve.end()) continue;
            // By the entry's own type: a symbolic link is removed, never followed.
            const auto type = fs::symlink_status(entry, ec).type();
            if (ec) {
                x.out.errors.push_back(ec.message());
                return;
            }
            if (type == fs::file_type::directory) fs::remove_all(entry, ec);
            else fs::remove(entry, ec);
            if (ec) {
                x.out.errors.push_back(fmt::format("removendo `{}`: {}", entry.string(), ec.message()));
                return;
            }
        }
        // The base goes only if nothing was left in it, meaning none of the preserved names
        // existed. Otherwise it stays and the full preserve list is reported, including names that
        // may not have been there.
        if (fs::is_empty(base, ec) && !ec) fs::remove(base, ec);
        else x.out.preserved = x.plan.preserve;
    }
    x.out.removed_paths.push_back(base.string());
    x.side_effect(SideEffectKind::undeploy_path, base.string());
    // The only place that clears the flag; a new early return above keeps the record without
    // further work.
    x.tree_partial = false;
}

// plan.volumes holds only volumes whose ownership discovery proved, so no check is repeated here.
// Docker refuses to remove a volume in use, which is why the containers go first.
void remove_volumes(Execution& x) {
    for (const auto& item : x.plan.volumes) {
        try {
            auto refusal = x.host.docker.remove_volume(item.id);
            // A volume that is already gone counts as removed, so a resumed run does not fail on
            // what the previous one finished.
            if (!refusal || refusal->find("no such volume") != std::string::npos) {
                x.out.removed_volumes.push_back(item.id);
                continue;
            }
            x.out.errors.push_back(fmt::format("volume rm {}: {}", item.id, *refusal));
        } catch (const kl::Error& e) {
            x.out.errors.push_back(fmt::format("volume rm {}: {}", item.id, kl::chain_text(e)));
        }
        x.volumes_partial = true;
    }
}

// A failure here shares volumes_partial with the volumes: dispose_record needs to know only that
// something is left, not what.
void remove_secrets(Execution& x) {
    if (!x.plan.secrets) return;
    const fs::path dir = x.plan.secrets->id;
    std::error_code ec;
    // remove_all returns how many entries it deleted, and 0 for a missing directory, which is then
    // not listed as removed. On an error the count means nothing, so ec is tested first.
    const auto removed = fs::remove_all(dir, ec);
    if (ec) {
        x.out.errors.push_back(fmt::format("removendo secrets `{}`: {}", dir.string(), ec.message()));
        x.volumes_partial = true;
    } else if (removed > 0) {
        x.out.removed_paths.push_back(dir.string());
    }
}

// Must run last, since it reads the flags the other passes set. The record is what a second run
// resumes from, so it outlives a partial removal.
void dispose_record(Execution& x) {
    const fs::path dir = x.host.roots.manifests() / x.uid();
    std::error_code ec;
    switch (x.plan.record_disposition) {
        case RecordDisposition::absent:
            fs::remove_all(dir, ec);  // only the lock file of this run may be there
            x.out.record = "absent";
            return;
        case RecordDisposition::left_corrupted:
            x.out.record = "left_corrupted";
            x.out.errors.push_back("deploy.json corrompido mantido pra forense (use --force pra remover)");
            return;
        case RecordDisposition::remove:
            // One flag is enough to keep it. If three containers went but one volume was refused,
            // the record stays and the next run retries that volume.
            if (x.containers_partial || x.tree_partial || x.volumes_partial) {
                x.out.record = "kept";
                x.out.warnings.push_back("registro mantido: remoção parcial — re-rode o undeploy pra retomar");
                return;
            }
            if (!fs::exists(dir, ec)) {
                x.out.record = "absent";
                return;
            }
            fs::remove_all(dir, ec);
            if (ec) {
                x.out.record = "kept";
                x.out.errors.push_back(fmt::format("removendo registro `{}`: {}", dir.string(), ec.message()));
            } else {
                x.out.record = "removed";
            }
            return;
    }
}

}  // namespace

// Carries out a plan under the deploy lock, which plan_undeploy moves into record before the call.
// Failures the passes handle are gathered in the result instead of thrown, so the caller must read
// errors and record to learn whether the removal was complete. plan is taken as decided; only the
// containers are listed afresh.
UndeployData execute_undeploy_plan(const UndeployPlan& plan, const UndeployDiscovery& discovery,
                                   const UndeployRequest& request, UndeployHost& host,
                                   kl::manifest::RunRecord& record) {
    Execution x{plan, discovery, request, host, record, {}};
    x.out.instance_uid = request.instance_uid;
    x.out.warnings = plan.warnings;
    x.out.skipped = plan.kept;
    x.out.record = "kept";
    x.out.dry_run = false;
    x.out.purged = request.purge_data;
    // Starts as partial whenever a tree is planned, so a refused or interrupted purge needs no
    // code of its own to keep the record.
    x.tree_partial = plan.data_tree.has_value();

    relist(x);
    // The check reads the mounts of live containers, so it has to happen before remove_containers
    // destroys that evidence. A refusal blocks only the tree; containers, volumes and secrets
    // still go.
    bool tree_refused = false;
    if (plan.data_tree && !tree_confirmed(x, plan.data_tree->id)) {
        tree_refused = true;
        x.out.errors.push_back(fmt::format(
            "base planejada `{}` não aparece nos mounts de nenhum container vivo da instância — purge da árvore "
            "recusado (KESTROLANE_DATA_ROOT divergente do deploy?)",
            plan.data_tree->id));
    }
    run_hooks(x);
    remove_containers(x);
    remove_networks(x);
    std::set<std::string> done_needs;
    decommission(x, done_needs);
    // A need whose database was changed and whose decommission did not succeed is reported as data
    // left behind on the asset. This covers needs with no decommission function, failed calls and
    // runs without --purge-data.
    if (x.record)
        for (const auto& dep : x.record->deps)
            if (dep.db_mutated && !done_needs.count(dep.need))
                x.out.residual_deps.push_back(fmt::format("{} (need {})", dep.asset_uid, dep.need));
    if (plan.data_tree && !tree_refused) purge_tree(x, plan.data_tree->id);
    remove_volumes(x);
    remove_secrets(x);
    dispose_record(x);
    // A member is not moved implicitly on return, so without std::move the whole outcome would be
    // copied.
    return std::move(x.out);
}

}  // namespace kl::removal
