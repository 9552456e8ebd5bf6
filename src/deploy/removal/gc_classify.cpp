// The classification of gc's candidates: pure, over the records and the
// inventory the command gathered.

#include <fmt/format.h>

#include <algorithm>

#include "deploy/removal/gc.hpp"
#include "deploy/removal/volume_claims.hpp"

namespace kl::removal {

namespace {

using kl::manifest::DeployRecord;
using kl::manifest::DeployState;

constexpr std::string_view kUidLabel = "qvr.labels/uid";
// The text before the suffix is the name shown in the reason: `web__old` is cut by five characters
// to `web`.
constexpr std::string_view kStashSuffix = "__old";

// Records in a state that is neither failed, abandoned nor committed satisfy neither test. The
// network, volume and record passes then draw no candidates from them, and a stash of theirs is
// kept.
bool is_failed(const DeployRecord& r) { return r.state == DeployState::FAILED || r.state == DeployState::ABANDONED; }
bool is_committed(const DeployRecord& r) { return r.state == DeployState::COMMITTED; }
std::string state_name(const DeployRecord& r) { return std::string(kl::manifest::deploy_state_display_name(r.state)); }

// A missing label and one with an empty value both come back as an empty string, so callers treat
// an empty uid, spec or species as no label at all.
std::string label(const GcContainerRow& row, std::string_view key) {
    auto it = row.labels.find(std::string(key));
    return it == row.labels.end() ? std::string() : it->second;
}

// Whether the container carries any label the program writes; a container
// without one was never ours, whatever its name says.
bool has_program_labels(const GcContainerRow& row) {
    return std::any_of(row.labels.begin(), row.labels.end(), [](const auto& l) {
        return l.first.starts_with("qvr.labels/") || l.first.starts_with("kl_");
    });
}

// Returns a pointer into the caller's vector, valid while that vector is not changed; with
// duplicate uids the first record decides.
const DeployRecord* record_of(const std::vector<DeployRecord>& records, const std::string& uid) {
    auto it = std::find_if(records.begin(), records.end(), [&](const DeployRecord& r) { return r.instance_uid == uid; });
    return it == records.end() ? nullptr : &*it;
}

// Without an instance in the options everything is in scope.
bool in_scope(const GcOptions& o, const std::string& uid) { return !o.instance_uid || *o.instance_uid == uid; }

// Leaves `removed`, `error` and `container_id` unset; the container pass fills in the listing's id
// itself, since the removal addresses containers by it.
GcCandidate candidate(std::string kind, std::string id, std::optional<std::string> owner, GcAction action,
                      std::string reason, std::string authority) {
    GcCandidate c;
    c.kind = std::move(kind);
    c.id = std::move(id);
    c.owner_uid = std::move(owner);
    c.action = action;
    c.reason = std::move(reason);
    c.authority = std::move(authority);
    return c;
}

// Each container yields at most one candidate. The stash test comes first, then adoption, then the
// record's state, and the orphan rule applies to what is left, so reordering these tests changes
// which evidence decides.
void pass_containers(const std::vector<DeployRecord>& records, const GcInventory& inv, const GcOptions& o,
                     std::vector<GcCandidate>& out) {
    for (const auto& row : inv.containers) {
        if (!label(row, "qvr.labels/managed-by").empty()) continue;  // another manager owns it
        std::optional<std::string> uid;
        if (std::string u = label(row, kUidLabel); !u.empty()) uid = std::move(u);
        // An absent uid compares unequal to a requested one, so a container without the uid label
        // is dropped when the run is limited to one instance.
        if (o.instance_uid && uid != o.instance_uid) continue;
        const DeployRecord* record = uid ? record_of(records, *uid) : nullptr;
        // Consulted only where no record was found; with a record, its state decides.
        const bool held_back = row.running && !o.include_running;

        // Handled before the uid check below because a stash may carry no uid label and must still
        // be listed. Such a stash has no record to look up and ends in the last branch.
        if (row.name.ends_with(kStashSuffix)) {
            const std::string base = row.name.substr(0, row.name.size() - kStashSuffix.size());
            GcCandidate c;
            if (record && is_committed(*record)) {
                c = candidate("stash_container", row.name, uid, GcAction::remove,
                              fmt::format("stash de `{}` de um deploy já COMMITTED — âncora de rollback superada",
                                          base),
                              "deploy.json state=COMMITTED");
            } else if (record) {
                c = candidate("stash_container", row.name, uid, GcAction::keep,
                              fmt::format("quarentena: record em {} — é a cópia de recuperação manual",
                                          state_name(*record)),
                              "deploy.json");
            } else {
                // Without the program's labels the copy is someone else's;
                // without a manifests directory no record could be found.
                const bool ours = has_program_labels(row) && inv.records_dir_present;
                // Removal needs three things at once: a program label, a manifests directory, and
                // a container that is stopped or allowed by `include_running`. A stopped
                // `web__old` with a `kl_` label is removed when the directory exists, and only
                // reported when it does not.
                c = candidate("stash_container", row.name, uid,
                              held_back || !ours ? GcAction::report : GcAction::remove,
                              has_program_labels(row) ? "stash sem record dono"
                                                      : "stash sem record dono e sem labels do kestrolane — não é "
                                                        "removido",
                              "sem deploy.json para o uid");
            }
            c.container_id = row.id;
            out.push_back(std::move(c));
            continue;
        }
        // Without a uid nothing ties an ordinary container to a record or adoption, so its absence
        // there would prove nothing.
        if (!uid) continue;
        if (inv.adopted_uids.count(*uid)) continue;  // adopted containers are never candidates
        if (record) {
            // A record in any other state accounts for its container, which is therefore left out
            // of the list altogether.
            if (!is_failed(*record)) continue;
            GcCandidate c = candidate(
                "failed_instance_container", row.name, uid, o.include_failed ? GcAction::remove : GcAction::report,
                fmt::format("record em {} — container deixado para diagnóstico", state_name(*record)), "deploy.json");
            c.container_id = row.id;
            out.push_back(std::move(c));
            continue;
        }
        // The uid label alone is not taken as proof of an orphan; the spec label must be there
        // too, and it is what the candidate cites as authority.
        if (label(row, "qvr.labels/spec").empty()) continue;
        GcCandidate c = candidate(
            "orphan_container", row.name, uid,
            held_back || !inv.records_dir_present ? GcAction::report : GcAction::remove,
            fmt::format("label qvr.labels/spec do kestrolane, mas uid `{}` não tem deploy.json nem adoção{}", *uid,
                        row.running ? " (RODANDO — só com --include-running)" : ""),
            "label qvr.labels/spec + ausência de record/adoção");
        c.container_id = row.id;
        out.push_back(std::move(c));
    }
}

// Starts from the side effects of failed records rather than from Docker's list, so a network no
// failed deploy claims to have created yields no candidate.
void pass_networks(const std::vector<DeployRecord>& records, const GcInventory& inv, const GcOptions& o,
                   std::vector<GcCandidate>& out) {
    using kl::manifest::SideEffectKind;
    // Two failed records may name the same network; the first in record order becomes its owner
    // and the later one adds no second candidate.
    std::set<std::string> seen;
    for (const auto& r : records) {
        if (!is_failed(r) || !in_scope(o, r.instance_uid)) continue;
        for (const auto& effect : r.side_effects) {
            if (effect.kind != SideEffectKind::network || !effect.created_this_run) continue;
            if (!seen.insert(effect.id).second) continue;
            auto listed = inv.networks.find(effect.id);
            // A network already gone from the host needs no removal.
            if (listed == inv.networks.end()) continue;
            // Looks through all records, also those outside the requested instance, and does not
            // ask whether the committed deploy created the network: using it is enough to keep it.
            const bool shared = std::any_of(records.begin(), records.end(), [&](const DeployRecord& other) {
                return is_committed(other) &&
                       std::any_of(other.side_effects.begin(), other.side_effects.end(), [&](const auto& e) {
                           return e.kind == SideEffectKind::network && e.id == effect.id;
                       });
            });
            // Only a count of exactly zero allows removal. `kUnknownCount` is the largest 64-bit
            // value, so a network whose containers could not be counted falls on the keep side.
            if (shared || listed->second != 0) {
                out.push_back(candidate("orphan_network", effect.id, r.instance_uid, GcAction::keep,
                                        shared ? "compartilhada com record COMMITTED"
                                               : fmt::format("{} container(s) ainda pendurado(s)", listed->second),
                                        "saga + docker network inspect"));
            } else {
                out.push_back(candidate(
                    "orphan_network", effect.id, r.instance_uid, GcAction::remove,
                    fmt::format("criada por `{}` (record {}), sem containers", r.instance_uid, state_name(r)),
                    "saga side_effect network created_this_run=true"));
            }
        }
    }
}

// A species counts as in use when any record names it, whatever its state, or any listed container
// carries it as a label. With records for `a` and a container labelled `b`, a cache of `a`, `b`
// and `c` gives one candidate, `c`.
void pass_cache(const std::vector<DeployRecord>& records, const GcInventory& inv, std::vector<GcCandidate>& out) {
    std::set<std::string> known;
    for (const auto& r : records) known.insert(r.species);
    for (const auto& row : inv.containers)
        if (std::string s = label(row, "qvr.labels/species"); !s.empty()) known.insert(std::move(s));
    for (const auto& species : inv.cached_species) {
        if (known.count(species)) continue;
        out.push_back(candidate("stale_cache", species, std::nullopt, GcAction::remove,
                                "species sem record e sem container neste host — cache regenera no próximo uso",
                                "manifests/* + labels qvr.labels/species"));
    }
}

// The directory's name is taken as the instance uid, and a record in any state or an adoption is
// enough to leave it out. The action is always a report, whatever the options.
void pass_secrets(const std::vector<DeployRecord>& records, const GcInventory& inv, const GcOptions& o,
                  std::vector<GcCandidate>& out) {
    for (const auto& name : inv.secret_dirs) {
        if (!in_scope(o, name)) continue;
        if (record_of(records, name) || inv.adopted_uids.count(name)) continue;
        out.push_back(candidate(
            "orphan_secrets", name + "/secrets", name, GcAction::report,
            "diretório de secrets sem deploy-record e sem adoção — conteúdo é irrecuperável, então o gc não remove: "
            "confira e use `kestrolane undeploy <uid> --purge-data`",
            "<base>/<uid>/secrets + ausência em manifests/* e adopted/*"));
    }
}

void pass_volumes(const std::vector<DeployRecord>& records, const GcInventory& inv, const GcOptions& o,
                  std::vector<GcCandidate>& out, std::vector<std::string>& warnings) {
    // Volumes of committed records are dropped before any failed record is looked at, so a volume
    // listed by both a committed and a failed instance yields no candidate.
    std::set<std::string> committed_volumes;
    for (const auto& r : records)
        if (is_committed(r)) committed_volumes.insert(r.data_volumes.begin(), r.data_volumes.end());

    // Gathers every uid known from records, adoptions and container labels, ignoring the requested
    // instance. A claim by an instance outside the scope must still count against a match.
    VolumeClaims claims;
    for (const auto& r : records) claims.add_instance(r.instance_uid, r.data_volumes);
    for (const auto& uid : inv.adopted_uids) claims.add_instance(uid, {});
    for (const auto& row : inv.containers)
        if (std::string uid = label(row, kUidLabel); !uid.empty()) claims.add_instance(uid, {});

    for (const auto& volume : inv.dangling_volumes) {
        if (committed_volumes.count(volume)) continue;
        // The search stops at the first failed record that proves ownership. Weaker matches are
        // only remembered, because a later record may still list the volume or match its label.
        const DeployRecord* owner = nullptr;
        const DeployRecord* prefixed = nullptr;  // the first that matched by the prefix alone
        std::optional<std::string> claimed;      // the instance that took it from a prefix match
        for (const auto& r : records) {
            if (!is_failed(r) || !in_scope(o, r.instance_uid)) continue;
            const bool listed = std::find(r.data_volumes.begin(), r.data_volumes.end(), volume) != r.data_volumes.end();
            auto labelled = inv.uid_volumes.find(r.instance_uid);
            const bool carries_label = labelled != inv.uid_volumes.end() && labelled->second.count(volume);
            if (!listed && !carries_label && !has_uid_prefix(volume, r.instance_uid)) continue;
            // A volume listed in the record skips the question of other claims; a match by label
            // or prefix has to pass it.
            if (!listed) {
                // For example, a volume `web-2-data` also begins with the prefix of a failed
                // `web`; if the claims give it to `web-2`, this record is passed over and the
                // search goes on.
                if (auto other = claims.claimed_by_other(volume, r.instance_uid)) {
                    if (!claimed) claimed = fmt::format("`{}` (prefixo de `{}`)", *other, r.instance_uid);
                    continue;
                }
            }
            if (!listed && !carries_label) {
                if (!prefixed) prefixed = &r;
                continue;
            }
            owner = &r;
            break;
        }
        // Proof outranks a prefix match, and a prefix match outranks a claim, so the warning
        // appears only when no failed record in scope produced a candidate. A volume that matches
        // no record at all is passed over silently.
        if (owner) {
            out.push_back(candidate("dangling_volume", volume, owner->instance_uid,
                                    o.include_volumes ? GcAction::remove : GcAction::report,
                                    fmt::format("dangling, de `{}` (record {}) — dado; só com --include-volumes",
                                                owner->instance_uid, state_name(*owner)),
                                    "docker volume ls dangling + deploy.json"));
        } else if (prefixed) {
            // A name is no proof: anyone may have named a volume so.
            out.push_back(candidate("dangling_volume", volume, std::nullopt, GcAction::keep, "not owned",
                                    fmt::format("prefixo `{}-` sem data_volumes nem label qvr.labels/uid",
                                                prefixed->instance_uid)));
        } else if (claimed) {
            warnings.push_back(fmt::format("volume `{}` pertence a {} — deixado de fora", volume, *claimed));
        }
    }
}

// Reports failed records that no listed container answers to, either by uid label or by a name
// equal to the uid. The name check covers containers that lack the label.
void pass_records(const std::vector<DeployRecord>& records, const GcInventory& inv, const GcOptions& o,
                  std::vector<GcCandidate>& out) {
    std::set<std::string> names, uids;
    for (const auto& row : inv.containers) {
        names.insert(row.name);
        if (std::string uid = label(row, kUidLabel); !uid.empty()) uids.insert(std::move(uid));
    }
    for (const auto& r : records) {
        if (!is_failed(r) || !in_scope(o, r.instance_uid)) continue;
        if (names.count(r.instance_uid) || uids.count(r.instance_uid)) continue;
        out.push_back(candidate(
            "stale_record", r.instance_uid, r.instance_uid, GcAction::report,
            fmt::format("record {} sem container — `kestrolane undeploy --instance-uid {} --apply` remove o registro",
                        state_name(r), r.instance_uid),
            "deploy.json + docker ps"));
    }
}

}  // namespace

// The passes share no state beyond the output lists, so their order sets only the order of the
// candidates, which is also the order in which removals are tried.
std::vector<GcCandidate> classify_gc_candidates(const std::vector<DeployRecord>& records, const GcInventory& inventory,
                                                const GcOptions& options, std::vector<std::string>& warnings) {
    std::vector<GcCandidate> out;
    pass_containers(records, inventory, options, out);
    pass_networks(records, inventory, options, out);
    // A cached template belongs to a species and not to one instance, so a run limited to one uid
    // leaves the cache alone.
    if (!options.instance_uid) pass_cache(records, inventory, out);
    pass_secrets(records, inventory, options, out);
    pass_volumes(records, inventory, options, out, warnings);
    pass_records(records, inventory, options, out);
    return out;
}

}  // namespace kl::removal
