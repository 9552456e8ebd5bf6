// gc's classification over hand-made records and inventories: every rule of
// the six passes, and the cases where the evidence says "not ours".

#include <gtest/gtest.h>

#include "deploy/removal/gc.hpp"

namespace {

using kl::manifest::DeployRecord;
using kl::manifest::DeployState;
using kl::manifest::SideEffect;
using kl::manifest::SideEffectKind;
using kl::removal::GcAction;
using kl::removal::GcCandidate;
using kl::removal::GcContainerRow;
using kl::removal::GcInventory;
using kl::removal::GcOptions;

// Filled by hand instead of through DeployRecord::create, with no side effects and no data
// volumes; the network and volume tests add those, because they are what ownership is judged by.
DeployRecord record(const std::string& uid, DeployState state, const std::string& species = "web") {
    DeployRecord r;
    r.instance_uid = uid;
    r.state = state;
    r.species = species;
    return r;
}

// The id differs from the name on purpose, so a candidate that mixed them up would be noticed.
// Rows are stopped unless a case says otherwise.
GcContainerRow row(const std::string& name, std::map<std::string, std::string> labels, bool running = false) {
    return GcContainerRow{name, "id-" + name, std::move(labels), running};
}

// Only the uid, without the spec label. That is enough to tie a container to a record, but not to
// call one without a record an orphan.
std::map<std::string, std::string> uid_label(const std::string& uid) { return {{"qvr.labels/uid", uid}}; }

// Throws the warnings away; the one test that checks them calls classify_gc_candidates directly.
std::vector<GcCandidate> classify(const std::vector<DeployRecord>& records, const GcInventory& inv,
                                  const GcOptions& opts = {}) {
    std::vector<std::string> warnings;
    return kl::removal::classify_gc_candidates(records, inv, opts, warnings);
}

// Kind, id, owner, action and reason of one candidate in one line.
std::string line(const GcCandidate& c) {
    // Whatever is neither remove nor keep prints as `report`. A candidate without an owner prints
    // `owner=-`, which keeps it distinct from an empty uid.
    const char* action = c.action == GcAction::remove ? "remove" : c.action == GcAction::keep ? "keep" : "report";
    return c.kind + " " + c.id + " owner=" + c.owner_uid.value_or("-") + " " + action + " | " + c.reason;
}

// An empty kind selects all candidates. The order of the classification is kept, so comparisons
// against a list also pin the order of the passes.
std::vector<std::string> lines(const std::vector<GcCandidate>& cs, const std::string& kind = "") {
    std::vector<std::string> out;
    for (const auto& c : cs)
        if (kind.empty() || c.kind == kind) out.push_back(line(c));
    return out;
}

// One container against a set of records. An empty `expected` means that no candidate is produced
// at all, which differs from one with the action keep.
struct ContainerCase {
    const char* name;
    std::vector<DeployRecord> records;
    GcContainerRow row;
    std::set<std::string> adopted;
    // Filled by position in the cases: the instance filter, then include_failed, include_running
    // and include_volumes.
    GcOptions opts;
    std::vector<std::string> expected;
};

// A name ending in `__old` is judged as a stash first, and its fate depends on the record behind
// it: COMMITTED removes it, HEALTHY keeps it. Other containers are judged by record state, or,
// without a record and without adoption, by a non-empty spec label. Adoption hides a normal
// container but not a stash.
TEST(GcClassify, ContainerRules) {
    // The same uid in three states, so the cases that use them differ by state and not by
    // identity.
    const auto committed = record("app-1", DeployState::COMMITTED);
    const auto healthy = record("app-1", DeployState::HEALTHY);
    const auto failed = record("app-1", DeployState::FAILED);
    // The uid `app-9` has no record in these cases. With the spec label as evidence its container
    // is an orphan; with the uid label alone, or with an empty spec label, it yields nothing.
    const std::map<std::string, std::string> spec_labels = {{"qvr.labels/uid", "app-9"}, {"qvr.labels/spec", "x"}};
    // The flags change the action but not the reason: a running orphan goes from report to remove
    // with include_running, and its text still mentions the flag. A running container is never
    // removed here without it, and a stash with none of the program's labels is not removed even
    // when stopped.
    const std::vector<ContainerCase> cases = {
        {"stash of a committed record", {committed}, row("web__old", uid_label("app-1")), {}, {},
         {"stash_container web__old owner=app-1 remove | stash de `web` de um deploy já COMMITTED — âncora de "
          "rollback superada"}},
        {"stash of a healthy record", {healthy}, row("web__old", uid_label("app-1")), {}, {},
         {"stash_container web__old owner=app-1 keep | quarentena: record em Healthy — é a cópia de recuperação "
          "manual"}},
        {"stash of an adopted uid is still a stash", {committed}, row("web__old", uid_label("app-1")), {"app-1"}, {},
         {"stash_container web__old owner=app-1 remove | stash de `web` de um deploy já COMMITTED — âncora de "
          "rollback superada"}},
        {"stash without record, stopped", {}, row("web__old", {{"qvr.labels/spec", "x"}}), {}, {},
         {"stash_container web__old owner=- remove | stash sem record dono"}},
        {"stash without record, running", {}, row("web__old", {{"qvr.labels/spec", "x"}}, true), {}, {},
         {"stash_container web__old owner=- report | stash sem record dono"}},
        {"stash without record, running, include_running", {}, row("web__old", uid_label("app-3"), true), {},
         {std::nullopt, false, true, false},
         {"stash_container web__old owner=app-3 remove | stash sem record dono"}},
        {"stash without any of the program's labels is only reported", {}, row("db__old", {{"other", "1"}}), {}, {},
         {"stash_container db__old owner=- report | stash sem record dono e sem labels do kestrolane — não é "
          "removido"}},
        {"managed by another tool", {failed},
         row("x", {{"qvr.labels/uid", "app-1"}, {"qvr.labels/managed-by", "other"}}), {}, {}, {}},
        {"empty managed-by is classified", {failed}, row("x", {{"qvr.labels/uid", "app-1"}, {"qvr.labels/managed-by", ""}}),
         {}, {}, {"failed_instance_container x owner=app-1 report | record em Failed — container deixado para diagnóstico"}},
        {"failed record, include_failed", {failed}, row("x", uid_label("app-1")), {}, {std::nullopt, true, false, false},
         {"failed_instance_container x owner=app-1 remove | record em Failed — container deixado para diagnóstico"}},
        {"committed record", {committed}, row("x", uid_label("app-1")), {}, {}, {}},
        {"healthy record", {healthy}, row("x", uid_label("app-1")), {}, {}, {}},
        {"adopted uid", {}, row("x", spec_labels), {"app-9"}, {}, {}},
        {"no record, no spec label", {}, row("x", uid_label("app-9")), {}, {}, {}},
        {"no record, empty spec label", {}, row("x", {{"qvr.labels/uid", "app-9"}, {"qvr.labels/spec", ""}}), {}, {}, {}},
        {"orphan, stopped", {}, row("x", spec_labels), {}, {},
         {"orphan_container x owner=app-9 remove | label qvr.labels/spec do kestrolane, mas uid `app-9` não tem "
          "deploy.json nem adoção"}},
        {"orphan, running", {}, row("x", spec_labels, true), {}, {},
         {"orphan_container x owner=app-9 report | label qvr.labels/spec do kestrolane, mas uid `app-9` não tem "
          "deploy.json nem adoção (RODANDO — só com --include-running)"}},
        {"orphan, running, include_running", {}, row("x", spec_labels, true), {}, {std::nullopt, false, true, false},
         {"orphan_container x owner=app-9 remove | label qvr.labels/spec do kestrolane, mas uid `app-9` não tem "
          "deploy.json nem adoção (RODANDO — só com --include-running)"}},
        {"instance filter skips other uids", {failed}, row("x", uid_label("app-1")), {}, {std::string("app-2")}, {}},
        {"instance filter skips stash without uid", {}, row("web__old", {{"qvr.labels/spec", "x"}}), {},
         {std::string("app-1")}, {}},
    };
    for (const auto& c : cases) {
        // Apart from the row and the adopted uids the inventory keeps its defaults, so networks,
        // secrets and volumes add no lines to the comparison.
        GcInventory inv;
        inv.containers = {c.row};
        inv.adopted_uids = c.adopted;
        // Compares the whole list, so an extra candidate from another pass fails the case too.
        EXPECT_EQ(lines(classify(c.records, inv, c.opts)), c.expected) << c.name;
    }
}

TEST(GcClassify, WithoutManifestsDirectoryNothingIsRemovedForLackOfARecord) {
    GcInventory inv;
    // Without the directory an empty list of records says nothing about who owns a container, so a
    // missing record may not lead to a removal.
    inv.records_dir_present = false;
    // Stopped and labelled like the orphan that ContainerRules expects to be removed; only the
    // missing directory turns it into a report. The second row does the same for a stash.
    inv.containers = {row("x", {{"qvr.labels/uid", "app-9"}, {"qvr.labels/spec", "x"}}),
                      row("web__old", uid_label("app-9"))};
    const auto cs = classify({}, inv);
    // Fatal, because the indexing below would be undefined on a shorter list.
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].action, GcAction::report);
    EXPECT_EQ(cs[1].action, GcAction::report);
}

TEST(GcClassify, ContainerCandidatesCarryTheListingsId) {
    GcInventory inv;
    inv.containers = {row("web__old", uid_label("app-1"))};
    const auto cs = classify({record("app-1", DeployState::COMMITTED)}, inv);
    ASSERT_EQ(cs.size(), 1u);
    // The id comes from the listing and is not the name. A later step can then address the very
    // container that was judged, even if the name has passed to another one since.
    EXPECT_EQ(cs[0].container_id, "id-web__old");
}

// Takes the record by value, so it can wrap a temporary inside a table. `created` is false for a
// network the deploy only used and did not make.
DeployRecord with_network(DeployRecord r, const std::string& net, bool created = true) {
    r.side_effects.push_back(SideEffect{SideEffectKind::network, net, created});
    return r;
}

// A network becomes a candidate when a failed or abandoned record created it and the host still
// lists it. It is removed only if nothing is attached and no committed record names it; otherwise
// it is listed as kept, with the reason.
TEST(GcClassify, NetworkRules) {
    struct Case {
        const char* name;
        std::vector<DeployRecord> records;
        // Maps each network on the host to its number of attached containers. A network missing
        // here is already gone and gives no candidate.
        std::map<std::string, std::uint64_t> networks;
        std::vector<std::string> expected;
    };
    const auto failed = [](const std::string& uid, const std::string& net, bool created = true) {
        return with_network(record(uid, DeployState::FAILED), net, created);
    };
    // kUnknownCount is the largest 64-bit value, so a failed count reads as attached containers
    // and the network is kept; as 0 it would have been removed. A committed record protects a
    // shared network even when its own entry has `created` false. When two records created the
    // same network, the first in the list is named as owner.
    const std::vector<Case> cases = {
        {"empty network of a failed deploy", {failed("app-1", "n1")}, {{"n1", 0}},
         {"orphan_network n1 owner=app-1 remove | criada por `app-1` (record Failed), sem containers"}},
        {"two containers attached", {failed("app-1", "n1")}, {{"n1", 2}},
         {"orphan_network n1 owner=app-1 keep | 2 container(s) ainda pendurado(s)"}},
        {"unknown count", {failed("app-1", "n1")}, {{"n1", kl::removal::kUnknownCount}},
         {"orphan_network n1 owner=app-1 keep | 18446744073709551615 container(s) ainda pendurado(s)"}},
        {"shared with a committed record",
         {failed("app-1", "n1"), with_network(record("app-2", DeployState::COMMITTED), "n1", false)},
         {{"n1", 0}},
         {"orphan_network n1 owner=app-1 keep | compartilhada com record COMMITTED"}},
        {"no longer listed", {failed("app-1", "n1")}, {}, {}},
        {"named by two failed records: one entry, the first owner",
         {failed("app-1", "n1"), with_network(record("app-2", DeployState::ABANDONED), "n1")}, {{"n1", 0}},
         {"orphan_network n1 owner=app-1 remove | criada por `app-1` (record Failed), sem containers"}},
        {"not created by that run", {failed("app-1", "n1", false)}, {{"n1", 0}}, {}},
        {"\"public\" is a name like any other", {failed("app-1", "public")}, {{"public", 0}},
         {"orphan_network public owner=app-1 remove | criada por `app-1` (record Failed), sem containers"}},
        {"committed record's own network", {with_network(record("app-1", DeployState::COMMITTED), "n1")},
         {{"n1", 0}}, {}},
    };
    for (const auto& c : cases) {
        GcInventory inv;
        inv.networks = c.networks;
        // Filtered by kind because failed records without a container also produce stale_record
        // entries, which are checked in another test.
        EXPECT_EQ(lines(classify(c.records, inv), "orphan_network"), c.expected) << c.name;
    }
}

// Checks the passes together, and with them their order in the result: containers, cache, secrets,
// records.
TEST(GcClassify, CacheSecretsAndRecords) {
    GcInventory inv;
    // `web` is held by the records and `mongo` only by the species label of a container, so
    // `redis` is the one left without a user.
    inv.cached_species = {"redis", "web", "mongo"};
    // `m1` belongs to `app-5` by its label, which makes it a leftover of an abandoned deploy and
    // also keeps `app-5` from being a stale record. The second row has no labels, but its name
    // equals the uid `app-2`, and that is enough for the record to count as having a container.
    inv.containers = {row("m1", {{"qvr.labels/species", "mongo"}, {"qvr.labels/uid", "app-5"}}),
                      row("app-2", {})};
    // `app-1` has a record and `app-10` is adopted, which leaves `app-9` without an owner. Its
    // name is no part of the others, so nothing turns on prefixes here. The directory is only
    // reported, since deleted secrets cannot be recovered.
    inv.secret_dirs = {"app-1", "app-9", "app-10"};
    inv.adopted_uids = {"app-10"};
    const std::vector<DeployRecord> records = {record("app-1", DeployState::FAILED, "web"),
                                               record("app-2", DeployState::FAILED, "web"),
                                               record("app-5", DeployState::ABANDONED, "web"),
                                               record("app-7", DeployState::ABANDONED, "web")};
    EXPECT_EQ(lines(classify(records, inv)),
              (std::vector<std::string>{
                  "failed_instance_container m1 owner=app-5 report | record em Abandoned — container deixado para "
                  "diagnóstico",
                  "stale_cache redis owner=- remove | species sem record e sem container neste host — cache regenera "
                  "no próximo uso",
                  "orphan_secrets app-9/secrets owner=app-9 report | diretório de secrets sem deploy-record e sem "
                  "adoção — conteúdo é irrecuperável, então o gc não remove: confira e use `kestrolane undeploy "
                  "<uid> --purge-data`",
                  "stale_record app-1 owner=app-1 report | record Failed sem container — `kestrolane undeploy "
                  "--instance-uid app-1 --apply` remove o registro",
                  "stale_record app-7 owner=app-7 report | record Abandoned sem container — `kestrolane undeploy "
                  "--instance-uid app-7 --apply` remove o registro",
              }));
    // With an instance: no cache pass, every other pass restricted to it.
    const auto one = lines(classify(records, inv, {std::string("app-9")}));
    // `app-9` has neither a record nor a container here, so its secrets directory is all that is
    // left. `redis` is gone from the result because a cache is not tied to one instance.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].rfind("orphan_secrets app-9/secrets", 0), 0u);
}

// Six dangling volumes against three records, two of them failed or abandoned. A volume is a
// candidate only through such a record, and even then it is data: without include_volumes it is
// reported and not removed.
TEST(GcClassify, DanglingVolumes) {
    auto failed = record("app-1", DeployState::FAILED);
    auto committed = record("app-2", DeployState::COMMITTED);
    // The committed `app-2` lists a volume whose name begins with `app-1-`. Its claim beats the
    // prefix, so the volume does not appear in the result.
    committed.data_volumes = {"app-1-shared"};
    auto listed = record("old", DeployState::ABANDONED);
    // The name has nothing in common with the uid `old`, so only the record's own list can tie the
    // two together.
    listed.data_volumes = {"legacy-vol"};
    GcInventory inv;
    // Gives both failed instances a container, which keeps stale_record entries out of the count
    // of five further down.
    inv.containers = {row("app-1", uid_label("app-1")), row("old", uid_label("old"))};
    // Owned: listed by the record, or carrying the uid label. The uid prefix
    // alone proves nothing: such a volume is kept and said so.
    inv.dangling_volumes = {"app-1-data", "app-1-shared", "app-1-stray", "app-1data", "legacy-vol", "zzz"};
    // Volumes by the uid in their label. `app-1-data` is confirmed for `app-1`, while
    // `app-1-stray` carries the label of `app-2` and matches `app-1` by prefix alone, so it is
    // kept without an owner.
    inv.uid_volumes["app-1"] = {"app-1-data"};
    inv.uid_volumes["app-2"] = {"app-1-stray"};
    const std::string reason = "dangling, de `app-1` (record Failed) — dado; só com --include-volumes";
    // Three of the six volumes appear. `app-1-shared` is claimed by `app-2`, `app-1data` lacks the
    // dash after the uid and so is no prefix match, and `zzz` matches nothing.
    EXPECT_EQ(lines(classify({failed, committed, listed}, inv), "dangling_volume"),
              (std::vector<std::string>{
                  "dangling_volume app-1-data owner=app-1 report | " + reason,
                  "dangling_volume app-1-stray owner=- keep | not owned",
                  "dangling_volume legacy-vol owner=old report | dangling, de `old` (record Abandoned) — dado; só com "
                  "--include-volumes",
              }));
    // The same input with include_volumes set. It turns the reported volumes into removals, but
    // the unowned one stays at keep: the option widens what may be removed, not what counts as
    // owned.
    const auto removing = classify({failed, committed, listed}, inv, {std::nullopt, false, false, true});
    ASSERT_EQ(removing.size(), 5u);  // two containers of failed instances, three volumes
    // The volumes follow the two containers, so they start at index 2 and keep their name order.
    EXPECT_EQ(removing[2].kind, "dangling_volume");
    EXPECT_EQ(removing[2].action, GcAction::remove);
    EXPECT_EQ(removing[3].id, "app-1-stray");
    EXPECT_EQ(removing[3].action, GcAction::keep);
    EXPECT_EQ(removing[4].action, GcAction::remove);
}

TEST(GcClassify, APrefixMatchLosesToTheInstanceThatClaimsTheVolume) {
    // Removing `app` must not take what `app-1` (a longer uid) or a record
    // listing the volume holds.
    auto failed = record("app", DeployState::FAILED);
    // PENDING is neither failed nor committed, yet the volume in its list still counts as claimed:
    // the state of the other record does not matter here.
    auto other = record("svc", DeployState::PENDING);
    other.data_volumes = {"app-cache"};
    GcInventory inv;
    inv.containers = {row("app", uid_label("app"))};
    // `app-1` is known by adoption only and has no record, which is enough to defend volumes under
    // its prefix.
    inv.adopted_uids = {"app-1"};
    inv.dangling_volumes = {"app-1-data", "app-cache", "app-logs"};
    // Even the uid label does not save the match for `app-1-data`: it names `app`, but the longer
    // uid `app-1` fits the name as well and wins. `app-logs` has the same label and no rival, so
    // it stays with `app`.
    inv.uid_volumes["app"] = {"app-1-data", "app-logs"};
    std::vector<std::string> warnings;
    // Called directly, since the classify() helper would drop the warnings checked below.
    const auto cs = kl::removal::classify_gc_candidates({failed, other}, inv, {}, warnings);
    EXPECT_EQ(lines(cs, "dangling_volume"),
              (std::vector<std::string>{"dangling_volume app-logs owner=app report | dangling, de `app` (record "
                                        "Failed) — dado; só com --include-volumes"}));
    // A volume lost to another instance gives no candidate, not even one to keep; the warning is
    // its only trace, and it names both the holder and the uid whose prefix matched.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "volume `app-1-data` pertence a `app-1` (prefixo de `app`) — deixado de fora",
                            "volume `app-cache` pertence a `svc` (prefixo de `app`) — deixado de fora"}));
}

}  // namespace
