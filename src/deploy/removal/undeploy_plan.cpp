// undeploy's discovery and plan: what belongs to the instance, what would
// be removed, and the refusals that stop it before anything is touched.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/config_file.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "deploy/removal/undeploy.hpp"
#include "deploy/removal/volume_claims.hpp"
#include "deploy/storage_base.hpp"
#include "docker/common.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_lock.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "templates/sources.hpp"

namespace kl::removal {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;

namespace {

// The label that ties a container or a volume to its instance. It serves as the filter for both
// listings and in the exact comparison that follows the container listing.
constexpr std::string_view kInstanceUidLabel = "qvr.labels/uid";

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The first <data_root>/assets/<entry>/<uid> that is a directory, in
// directory order: its species.
std::optional<std::string> probe_assets_species(const std::string& data_root, const std::string& uid) {
    // Errors end the search quietly: a missing assets directory yields the end iterator and so no
    // species, just like a directory without a match.
    std::error_code ec;
    fs::directory_iterator it(fs::path(data_root) / "assets", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // With uid "shop", a directory <data_root>/assets/postgres/shop yields "postgres". Plain
        // files and unreadable paths are passed over.
        if (is_dir(it->path() / uid)) return entry;
    }
    return std::nullopt;
}

// The debugging forms of the plan's texts: a quote, a backslash or a line
// break inside a value is escaped, so the value stays one quoted word.
std::string debug_optional(const std::optional<std::string>& v) {
    // Keeps an absent value distinct from an empty one: None against Some("").
    return v ? "Some(" + kl::debug_quoted(*v) + ")" : std::string("None");
}

std::string debug_map(const std::map<std::string, std::string>& m) {
    std::string out = "{";
    // The separator goes in once out holds more than the opening brace. The map a=1, b=2 becomes
    // {"a": "1", "b": "2"}, in key order.
    for (const auto& [k, v] : m) out += (out.size() > 1 ? ", " : "") + kl::debug_quoted(k) + ": " + kl::debug_quoted(v);
    return out + "}";
}

// The other instances of this host and the volumes their records list, for
// volumes taken by the uid prefix. A record that cannot be read still names
// its instance.
VolumeClaims other_instances(const UndeployHost& host, const std::string& uid) {
    VolumeClaims claims;
    kl::manifest::DeployRecordStore store(host.roots.home);
    std::error_code ec;
    fs::directory_iterator it(host.roots.manifests(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The instance's own directory is left out, since it is not a rival for its own volumes.
        if (name == uid) continue;
        std::vector<std::string> volumes;
        try {
            if (auto r = store.load(name)) volumes = r->data_volumes;
        } catch (const kl::Error&) {
            // Its uid alone still claims the volumes it prefixes.
        }
        // Reached after a failed load as well, then with no volumes, so a damaged record cannot
        // drop its instance from the claims.
        claims.add_instance(name, volumes);
    }
    try {
        for (const auto& r : kl::manifest::AdoptionRecord::list_all(host.roots.adopted)) claims.add_instance(r.uid, {});
    } catch (const kl::Error&) {
        // The records still claim theirs; an unreadable registry is no
        // reason to stop an undeploy that purges nothing of theirs by name.
    }
    return claims;
}

// The volumes the instance provably owns: those its record lists, those
// carrying its uid label, and those its containers mount. A listing that
// fails leaves its part out: an unproven volume is kept, never removed.
std::set<std::string> owned_volumes(kl::docker::Runtime& docker, const DeployRecord* record,
                                    const std::vector<InstanceContainer>& containers, const std::string& uid) {
    // A union of three independent proofs; one is enough. A volume whose container is already gone
    // can still be proven by the record or by its label.
    std::set<std::string> owned;
    if (record) owned.insert(record->data_volumes.begin(), record->data_volumes.end());
    try {
        for (auto& name : docker.list_volume_names_labelled(std::string(kInstanceUidLabel) + "=" + uid))
            owned.insert(std::move(name));
    } catch (const kl::Error&) {
        // Not proven by the label, then.
    }
    // Only mounts of type volume count. A bind mount's source is a host path, not a volume name.
    for (const auto& c : containers)
        if (auto mounts = docker.container_mounts(c.name))
            for (const auto& m : *mounts)
                if (m.type == "volume") owned.insert(m.source);
    return owned;
}

}  // namespace

std::string container_label(const InstanceContainer& c, std::string_view key) {
    // The listing's text as printed: the first piece that begins with the
    // key and "=" decides, its value untrimmed. A blank around a key or a
    // value makes it another label, never this instance's.
    std::optional<std::string> value;
    kl::docker::for_each_label_piece(c.label_text, [&](std::string_view k, std::string_view v) {
        if (!value && k == key) value = std::string(v);
    });
    // A missing label and an empty one both give an empty string, so callers must treat "" as "not
    // labelled".
    return value.value_or("");
}

// Lists the containers that belong to uid, for discovery and again for the executor under the
// lock. A listing that fails throws, so an empty result means there are none.
std::vector<InstanceContainer> list_instance_containers(kl::docker::Runtime& docker, const std::string& uid) {
    std::vector<InstanceContainer> rows;
    try {
        rows = docker.list_containers(std::string(kInstanceUidLabel) + "=" + uid);
    } catch (kl::Error& e) {
        // Docker ran and said no: its own words; anything else could not ask.
        if (const auto* refused = e.payload<kl::docker::ListingRefused>())
            throw kl::Error(fmt::format("docker ps falhou: {}", refused->error_output));
        throw std::move(e).context(kl::docker::is_no_answer(e) ? "docker ps falhou" : "falha ao invocar docker ps");
    }
    // The filter sent to Docker is not the final word: each row's own label text is parsed again
    // and must equal the uid exactly. The list drives removals, so a doubtful row is dropped.
    std::erase_if(rows, [&](const InstanceContainer& c) { return container_label(c, kInstanceUidLabel) != uid; });
    return rows;
}

// Gathers evidence only; it removes nothing and takes no lock. Each fact is sought from the
// strongest source to the weakest: the record, then container labels, then the directories on
// disk. Volumes and the template are looked up only under --purge-data.
UndeployDiscovery discover_undeploy_targets(const UndeployRequest& request, UndeployHost& host) {
    const std::string& uid = request.instance_uid;
    UndeployDiscovery d;
    kl::manifest::DeployRecordStore store(host.roots.home);
    try {
        if (auto r = store.load(uid)) {
            d.record.kind = UndeployRecordState::Kind::loaded;
            d.record.record = std::move(*r);
        }
    } catch (const kl::Error& e) {
        // A record that exists but cannot be read is kept apart from one that is absent, because
        // build_plan treats the two differently. Discovery goes on with labels and directories
        // alone.
        d.record.kind = UndeployRecordState::Kind::corrupt;
        d.record.failure = kl::chain_text(e);
    }
    const DeployRecord* record = d.record.record ? &*d.record.record : nullptr;

    d.containers = list_instance_containers(host.docker, uid);
    d.data_root = kl::api::resolve_data_root(host.roots);

    if (record) d.species = record->species;
    // Fallbacks run only while the species is empty: the first container with a species label,
    // then the assets directories. It stays empty when none of them knows it.
    if (d.species.empty())
        for (const auto& c : d.containers)
            if (std::string s = container_label(c, "qvr.labels/species"); !s.empty()) {
                d.species = s;
                break;
            }
    if (d.species.empty()) d.species = probe_assets_species(d.data_root, uid).value_or("");

    // What the first container's labels say, when there is one.
    std::string first_archetype, first_species;
    // Both values come from the same container, so archetype and species cannot be mixed from two
    // different ones.
    if (!d.containers.empty()) {
        first_archetype = container_label(d.containers.front(), "qvr.labels/archetype");
        first_species = container_label(d.containers.front(), "qvr.labels/species");
    }
    // Picks one base by the best evidence: the path stored in the record, else one computed from
    // the record's archetype, else one computed from the labels. Directories are probed only when
    // all three are missing.
    std::optional<std::string> base;
    if (record && record->storage_base) {
        base = *record->storage_base;
    } else if (record && record->archetype) {
        base = kl::deploy::compute_storage_base(host.roots, *record->archetype, d.species, uid);
    } else if (!first_archetype.empty() && !first_species.empty()) {
        base = kl::deploy::compute_storage_base(host.roots, first_archetype, first_species, uid);
    } else {
        const fs::path apps = fs::path(d.data_root) / "apps" / uid;
        // An empty species means the probe above found no assets tree either.
        std::optional<fs::path> assets;
        // With an empty species this path would name another directory, so the assets side is not
        // tried then.
        if (!d.species.empty()) assets = fs::path(d.data_root) / "assets" / d.species / uid;
        const bool apps_dir = is_dir(apps), assets_dir = assets && is_dir(*assets);
        // Two trees for one uid and nothing to choose between them: no base is set, and build_plan
        // refuses the purge rather than guess.
        if (apps_dir && assets_dir) d.ambiguous_tree = true;
        else if (apps_dir) d.data_tree_base = apps;
        else if (assets_dir) d.data_tree_base = *assets;
    }
    // A computed or recorded base counts only if it exists as a directory. If it does not, there
    // is no fallback to the probe; the plan just warns that no tree was found.
    if (base && is_dir(*base)) d.data_tree_base = fs::path(*base);

    // Networks come from the record alone, and only those this instance created. A network that
    // was merely joined, or "public", is left out even when listed as a side effect. The set drops
    // duplicates from repeated deploys.
    if (record) {
        std::set<std::string> nets;
        for (const auto& e : record->side_effects)
            if (e.kind == kl::manifest::SideEffectKind::network && e.created_this_run && e.id != "public")
                nets.insert(e.id);
        d.networks.assign(nets.begin(), nets.end());
    }

    // Candidates are the record's volumes plus every volume Docker lists. Each then has to pass
    // the uid prefix, the absence of another claimant and proof of ownership before it is planned
    // for removal.
    if (request.purge_data) {
        std::vector<std::string> names;
        if (record) names = record->data_volumes;
        try {
            auto listed = host.docker.list_volume_names(false);
            names.insert(names.end(), listed.begin(), listed.end());
        } catch (const kl::Error&) {
            // Only the record's volumes are known then.
        }
        const std::set<std::string> owned = owned_volumes(host.docker, record, d.containers, uid);
        const VolumeClaims claims = other_instances(host, uid);
        std::set<std::string> seen;
        for (const auto& name : names) {
            // The prefix applies to the record's volumes too, so one without it is not considered
            // even if recorded. seen handles names that appear both in the record and in Docker's
            // listing.
            if (!has_uid_prefix(name, uid) || !seen.insert(name).second) continue;
            // Instance uids can prefix each other. For uid "app", the volume "app-2-data" starts
            // with "app-", yet it belongs to "app-2" if such an instance exists, so it is left out
            // with a warning.
            if (auto other = claims.claimed_by_other(name, uid)) {
                d.warnings.push_back(fmt::format(
                    "volume `{}` tem o prefixo `{}-` mas pertence a `{}` — deixado de fora", name, uid, *other));
                continue;
            }
            // The prefix alone proves nothing: someone else may have named a
            // volume so.
            if (!owned.count(name)) {
                d.unowned_volumes.push_back(name);
                continue;
            }
            d.legacy_volumes.push_back(name);
        }
        // Names arrive in record order followed by Docker's order; sorting makes the plan read the
        // same on each run.
        std::sort(d.legacy_volumes.begin(), d.legacy_volumes.end());
        std::sort(d.unowned_volumes.begin(), d.unowned_volumes.end());
    }

    // A link there leads out of the secrets root: the purge would remove
    // another directory's contents.
    if (request.purge_data) {
        try {
            kl::secrets::refuse_linked_instance_dir(host.roots.secrets, uid);
        } catch (const kl::Error& e) {
            throw kl::Error(fmt::format("recusando purge: {}", e.message()));
        }
    }
    // is_dir follows links, so the refusal above has to come before this test. The directory is
    // noted even without --purge-data, but build_plan then ignores it.
    if (const fs::path secrets = host.roots.secrets / uid / "secrets"; is_dir(secrets)) d.secrets_dir = secrets;

    // The template supplies the preserve list and the cleanup hooks. Without --purge-data it is
    // not loaded, so no hooks run and its dependents warning does not appear.
    if (request.purge_data) {
        // A directory the user named must deliver: an unknown species, a missing file or a parse
        // error throws, even in a dry run. Without it the template is optional here.
        if (request.templates_dir) {
            const auto& dir = *request.templates_dir;
            if (d.species.empty())
                throw kl::Error(fmt::format(
                    "--templates-dir: species de `{}` desconhecida (sem deploy-record e sem container com label) — "
                    "não há qual `<species>.yaml` carregar",
                    uid));
            kl::templates::LocalTemplate local;
            try {
                local = kl::templates::read_local_template(d.species, dir, host.roots.home);
            } catch (const kl::Error& e) {
                throw kl::Error(fmt::format("--templates-dir: template `{}` não encontrado em {}: {}", d.species,
                                            dir.string(), kl::chain_text(e)));
            }
            try {
                d.template_ = kl::playbook::v3::read_template_text(local.text);
            } catch (const kl::Error& e) {
                throw kl::Error(fmt::format("--templates-dir: template `{}` em {} não parseia: {}", d.species,
                                            dir.string(), e.message()));
            }
        } else if (!d.species.empty()) {
            try {
                d.template_ = kl::playbook::v3::read_template_text(host.load_template_text(d.species));
            } catch (const kl::Error&) {
                // Best effort: an unknown template is planned for below.
            }
        }
    }
    return d;
}

namespace {

// Finding nothing is a normal outcome with a warning, not an error, so undeploying the same
// instance twice succeeds.
UndeployData nothing_found(const UndeployRequest& request) {
    UndeployData out;
    out.instance_uid = request.instance_uid;
    out.record = "absent";
    out.dry_run = !request.apply;
    out.nothing_found = true;
    out.warnings.push_back(
        fmt::format("nada encontrado pra `{}` — verifique com `kestrolane list`", request.instance_uid));
    return out;
}

// Turns the evidence into the list of removals without touching anything. It is also where a purge
// is refused: the throws below all lie past the --purge-data test, so a plain undeploy always gets
// a plan.
UndeployPlan build_plan(const UndeployRequest& request, const UndeployDiscovery& d) {
    const std::string& uid = request.instance_uid;
    UndeployPlan plan;
    plan.warnings = d.warnings;
    for (const auto& c : d.containers)
        plan.containers.push_back(
            {"container", c.name, fmt::format("label qvr.labels/uid={} confirmada (state: {})", uid, c.state)});
    for (const auto& n : d.networks)
        plan.networks.push_back(
            {"network", n, "side_effect created_this_run:true; remoção condicionada a 0 containers"});

    // Decides the fate of the record directory. An unreadable record is kept unless --force is
    // given, because it may be the only trace of what the deploy did.
    switch (d.record.kind) {
        case UndeployRecordState::Kind::loaded: plan.record_disposition = RecordDisposition::remove; break;
        case UndeployRecordState::Kind::absent: plan.record_disposition = RecordDisposition::absent; break;
        case UndeployRecordState::Kind::corrupt:
            if (request.force) {
                plan.record_disposition = RecordDisposition::remove;
            } else {
                plan.record_disposition = RecordDisposition::left_corrupted;
                plan.warnings.push_back(fmt::format(
                    "deploy.json corrompido ({}) — registro será mantido pra forense; re-rode com --force pra remover",
                    d.record.failure));
            }
            break;
    }

    // A corrupt record has no dependencies to read, so nothing is decommissioned in that case,
    // even with --force.
    if (d.record.record)
        for (const auto& dep : d.record.record->deps) {
            // Three cases: no decommission function, a function but no --purge-data, and both.
            // Only the last plans a call; the first two warn if the database was changed.
            if (!dep.on_decommission) {
                if (dep.db_mutated)
                    plan.warnings.push_back(fmt::format(
                        "dados residuais no asset `{}` (need `{}`, db {}, user {}) — sem on_decommission; assets "
                        "NUNCA são derrubados pelo undeploy",
                        dep.asset_uid, dep.need, debug_optional(dep.db), debug_optional(dep.user)));
            } else if (!request.purge_data) {
                if (dep.db_mutated)
                    plan.warnings.push_back(
                        fmt::format("dados residuais no asset `{}` (need `{}`, db {}, user {}) — preservados sem "
                                    "--purge-data",
                                    dep.asset_uid, dep.need, debug_optional(dep.db), debug_optional(dep.user)));
            } else {
                // The executor finds the dependency again from this id, so its
                // "asset_uid:function" form is more than display text.
                plan.decommissions.push_back(
                    {"decommission", fmt::format("{}:{}", dep.asset_uid, *dep.on_decommission),
                     fmt::format("need `{}` (db {}, user {}, returns {}) — on_decommission no asset que provisionou",
                                 dep.need, debug_optional(dep.db), debug_optional(dep.user), debug_map(dep.returns))});
            }
        }

    const auto* uninstall = d.template_ && d.template_->lifecycle && d.template_->lifecycle->on_uninstall
                                ? &*d.template_->lifecycle->on_uninstall
                                : nullptr;
    if (uninstall && uninstall->warn_if_dependents)
        plan.warnings.push_back(
            "template declara on_uninstall.warn_if_dependents — verifique consumidores antes de remover (sem "
            "refcount local)");

    // Everything that destroys data is planned below this line. Without --purge-data the tree, the
    // volumes and the secrets stay unset, and the executor's passes for them have nothing to do.
    if (!request.purge_data) return plan;

    // Refused in a dry run too, and --force does not override it: with two candidate trees there
    // is no single path to show or remove.
    if (d.ambiguous_tree)
        throw kl::Error(fmt::format("recusando purge: árvore ambígua — `{{root}}/apps/{0}` E `{{root}}/assets/*/{0}` "
                                    "existem; remova a incorreta manualmente e re-rode",
                                    uid));
    // A dry run passes so that the user can see what --force would remove; only a real purge is
    // stopped.
    if (d.record.kind == UndeployRecordState::Kind::corrupt && !request.force && request.apply)
        throw kl::Error(
            "recusando purge: deploy.json corrompido — evidência incompleta pra destruir dados; re-rode com --force "
            "pra prosseguir mesmo assim");
    // Without the template the names to preserve are unknown. A real purge then needs --force, and
    // proceeds with an empty preserve list, so the whole tree goes. A dry run shows the plan and
    // warns.
    if (!d.template_) {
        const std::string reason = "template irresolvível — on_uninstall.preserve não honrável";
        if (request.apply && !request.force)
            throw kl::Error(fmt::format("recusando purge: {}; re-rode com --force pra ignorar preserve", reason));
        plan.warnings.push_back(fmt::format(
            "{} ({})", reason, request.force ? "--force: preserve ignorado" : "dry-run: purge real exigirá --force"));
    } else if (uninstall) {
        plan.preserve = uninstall->preserve;
    }

    if (!d.data_tree_base)
        plan.warnings.push_back(
            "árvore /data não localizada (record sem storage_base, sem container, probe vazio) — nada a purgar");
    else
        plan.data_tree = UndeployItem{"data_tree", d.data_tree_base->string(),
                                      "árvore /data da instância (config staging + dynamic/ inclusos)"};
    for (const auto& v : d.legacy_volumes)
        plan.volumes.push_back({"volume", v, fmt::format("volume nomeado legado (prefixo exato {}-)", uid)});
    // Volumes that share the prefix but lack proof are reported as skipped, so the user can see
    // what stays behind.
    for (const auto& v : d.unowned_volumes) plan.kept.push_back(unowned_volume_entry(v));
    if (d.secrets_dir) plan.secrets = UndeployItem{"secrets", d.secrets_dir->string(), "secrets persistidos da instância"};
    return plan;
}

// Reports the plan in the shape of a finished run: the removed lists hold what would go if each
// step succeeded. dry_run is what tells the two apart.
UndeployData dry_run_outcome(const UndeployRequest& request, const UndeployPlan& plan, const UndeployDiscovery& d) {
    UndeployData out;
    out.instance_uid = request.instance_uid;
    out.dry_run = true;
    out.purged = request.purge_data;
    for (const auto& i : plan.containers) out.removed_containers.push_back(i.id);
    for (const auto& i : plan.networks) out.removed_networks.push_back(i.id);
    for (const auto& i : plan.volumes) out.removed_volumes.push_back(i.id);
    if (plan.data_tree) out.removed_paths.push_back(plan.data_tree->id);
    if (plan.secrets) out.removed_paths.push_back(plan.secrets->id);
    out.preserved = plan.preserve;
    out.skipped = plan.kept;
    switch (plan.record_disposition) {
        case RecordDisposition::absent: out.record = "absent"; break;
        case RecordDisposition::left_corrupted: out.record = "left_corrupted"; break;
        // Assumes a complete removal. A real run may end with "kept" instead if something could
        // not be removed.
        case RecordDisposition::remove: out.record = "removed"; break;
    }
    for (const auto& i : plan.decommissions) out.decommissioned.push_back(i.id);
    if (d.record.record)
        for (const auto& dep : d.record.record->deps) {
            // The plan decommissions exactly the needs with a decommission
            // function, and only under --purge-data.
            const bool planned = dep.on_decommission && request.purge_data;
            if (dep.db_mutated && !planned)
                out.residual_deps.push_back(fmt::format("{} (need {})", dep.asset_uid, dep.need));
        }
    out.warnings = plan.warnings;
    return out;
}

// The last gate before data is destroyed. It returns only after the uid was typed correctly; every
// other way out throws, before the lock is taken or anything is removed.
void confirm_purge(const UndeployRequest& request, UndeployHost& host) {
    // Checked before the terminal, so that a machine format is refused even in an interactive
    // shell and the prompt cannot mix with its output.
    if (request.output != kl::output::OutputFormat::human)
        throw kl::Error("--purge-data em formato máquina exige --yes (nunca prompta)");
    if (!host.stdin_terminal()) throw kl::Error("recusando --purge-data sem --yes em modo não-interativo");
    const std::string typed = kl::with_context("lendo confirmação do stdin", [&] {
        return host.ask_line(fmt::format("PURGE IRREVERSÍVEL de `{}` (árvore /data + volumes legados + secrets). "
                                         "Digite o instance_uid pra confirmar: ",
                                         request.instance_uid));
    });
    // Blanks around the answer are forgiven, but the rest must match exactly; an empty line
    // aborts.
    if (kl::trim_unicode_whitespace(typed) != request.instance_uid) throw kl::Error("purge abortado: confirmação não confere com o instance_uid");
}

}  // namespace

// Entry point: validates the uid, discovers, plans, and executes only when request.apply is set. A
// dry run returns before the prompt and the lock, so it neither waits for a running deploy nor
// blocks one.
UndeployData plan_undeploy(const UndeployRequest& request, UndeployHost& host) {
    // The uid becomes a path component under the home, the secrets root and
    // the data root: ".", ".." and "a/b" must never get that far.
    kl::with_context("--instance-uid inválido", [&] { kl::manifest::validate_uid(request.instance_uid); });
    const UndeployDiscovery d = discover_undeploy_targets(request, host);
    const std::string& uid = request.instance_uid;
    const bool no_record = d.record.kind == UndeployRecordState::Kind::absent;

    // Only when there are no containers and no record. A corrupt record counts as something found
    // and goes on to the plan.
    if (d.containers.empty() && no_record) {
        std::error_code ec;
        // A manifest.yaml without a readable deploy record marks the older layout, which this code
        // does not remove; the error names the command that does.
        if (fs::exists(host.roots.manifests() / uid / "manifest.yaml", ec))
            throw kl::Error(fmt::format("`{0}` é instância legada v2 (manifest.yaml sem deploy.json) — use `kestrolane "
                                        "manifests delete {0}` e remova containers `kl_uid` manualmente",
                                        uid));
        // Without --purge-data, leftover data alone is nothing to act on. With it, a tree, a
        // volume or a secrets directory is enough to continue, so data orphaned by an earlier
        // removal can still be purged. Unproven volumes count too, so that they get reported.
        if (!request.purge_data ||
            (!d.data_tree_base && !d.ambiguous_tree && d.legacy_volumes.empty() && d.unowned_volumes.empty() &&
             !d.secrets_dir))
            return nothing_found(request);
    }

    const UndeployPlan plan = build_plan(request, d);
    if (!request.apply) return dry_run_outcome(request, plan, d);

    // Asked before the lock, so a user slow to answer does not hold up other operations on the
    // instance. The executor lists the containers again because of this gap.
    if (request.purge_data && !request.yes) confirm_purge(request, host);
    auto lock = kl::with_context(fmt::format("adquirindo lock da instância `{}`", uid),
                                 [&] { return kl::manifest::DeployLock::acquire(host.roots.home, uid); });
    // The run record takes over the lock and stays in scope until the executor returns, so the
    // lock covers the whole removal, including that of the record directory.
    kl::manifest::RunRecord record(kl::manifest::DeployRecordStore(host.roots.home), std::move(lock), d.record.record);
    return execute_undeploy_plan(plan, d, request, host, record);
}

}  // namespace kl::removal
