// undeploy's plan and executor in-process over the in-memory runtime and
// temporary roots: the refusals, the outcomes of a dry run, and what an
// apply leaves when part of it cannot be done.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.hpp"
#include "deploy/removal/undeploy.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployState;
using kl::removal::UndeployData;
using kl::removal::UndeployRequest;
using kl::test::FakeDocker;

// Runs whole undeploys in-process and checks what they report and what they leave. A test puts
// containers, volumes and networks into the FakeDocker and records or files under the temporary
// directory, then calls run(), which goes through plan_undeploy for dry runs and applies alike;
// the request's apply flag tells them apart. Expectations look at the returned UndeployData, the
// calls the fake recorded and the files on disk. This state carries over from one run to the next
// within a Fixture, so a dry run can be compared with its apply, but the order of runs in a test
// matters.
struct Fixture {
    kl::test::TempDir t;
    FakeDocker docker;
    // Must stay declared after t: members are initialised in declaration order, and the value is
    // built from t's path. As a member it keeps the data root inside the temporary tree for as
    // long as the fixture lives.
    kl::test::ScopedEnv data_root{"KESTROLANE_DATA_ROOT", (t / "data").string()};

    // The data root is not among these; it comes from the environment variable above.
    kl::roots::Roots roots() const { return {t / "home", t / "state", t / "secrets", t / "adopted", t / "cache"}; }

    kl::removal::UndeployHost host() {
        // The values are positional, so their order must follow UndeployHost. Both template
        // lookups throw, which leaves every species unresolvable and is why the purging applies
        // below set force. The last callback throws as well, so a run that tried to ask for input
        // would end in an error instead of waiting.
        return {docker,
                roots(),
                [](const std::string& species) -> std::string { throw kl::Error("no template for " + species); },
                [](const std::string& species) -> kl::playbook::v3::TemplateV3 {
                    throw kl::Error("no template for " + species);
                },
                [] { return false; },
                [](std::string_view) -> std::string { throw kl::Error("not a terminal"); }};
    }

    UndeployData run(UndeployRequest r) {
        auto h = host();
        return kl::removal::plan_undeploy(r, h);
    }
    // Gives the message of the error that stops the run; the UndeployData of a run that is not
    // stopped is dropped.
    std::string refusal(UndeployRequest r) {
        return kl::test::error_message([&] { run(std::move(r)); });
    }

    // Writes under the same home that roots() names, so the next run finds the record. The
    // dependency test saves one uid twice to put a changed record in place.
    void save(const DeployRecord& r) { kl::manifest::DeployRecordStore(t / "home").save(r); }
    FakeDocker& container(const std::string& name, const std::string& uid, std::vector<std::string> networks = {},
                          std::vector<kl::docker::ContainerMount> mounts = {}) {
        FakeDocker::Container c;
        // This label ties a container to its instance, so the name may differ from the uid, as
        // with `app-1-side` labelled `app-1`.
        c.labels = {{"qvr.labels/uid", uid}};
        c.networks = std::move(networks);
        c.mounts = std::move(mounts);
        return docker.with_container(name, std::move(c));
    }
};

// Matches a whole line, so a warning with extra text does not count; it serves where the position
// among the warnings is not fixed.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

UndeployRequest request(const std::string& uid, bool apply = false, bool purge = false) {
    UndeployRequest r;
    r.instance_uid = uid;
    r.apply = apply;
    r.purge_data = purge;
    // Confirms in advance, since the fixture's host cannot ask. Force is not set here; tests that
    // need it set it on the returned request.
    r.yes = true;
    return r;
}

// The value of label k is the text after "=" in the first piece that
// begins with k immediately followed by "=".
TEST(UndeployPlan, ALabelIsTheFirstPieceThatBeginsWithItsKeyUntrimmed) {
    struct Case {
        std::string label_text;
        std::string species;
    };
    // Pieces end at commas, so `a=b,c` yields `a=b`: later equals signs belong to the value, a
    // comma does not. Spaces count on both sides: `db ` keeps its space, and a space before the
    // key makes the piece begin with something else. A longer key such as speciesX, a bare key
    // without an equals sign and empty text all give an empty result.
    const Case cases[] = {
        {"qvr.labels/species=db,qvr.labels/uid=u1", "db"},
        {"qvr.labels/species=db ,qvr.labels/uid=u1", "db "},
        {"qvr.labels/species=\u00a0db", "\u00a0db"},
        {"a.note=x,qvr.labels/species=first,qvr.labels/species=second", "first"},
        {" qvr.labels/species=db,qvr.labels/uid=u1", ""},
        {"qvr.labels/species =db", ""},
        {"qvr.labels/speciesX=db,qvr.labels/species", ""},
        {"qvr.labels/species=a=b,c", "a=b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        kl::removal::InstanceContainer row;
        row.label_text = c.label_text;
        EXPECT_EQ(kl::removal::container_label(row, "qvr.labels/species"), c.species) << c.label_text;
    }
}

TEST(UndeployPlan, NothingFoundTakesNoLock) {
    Fixture f;
    fs::create_directories(f.t / "data/apps/app-1");  // a data tree alone is no trace without --purge-data
    const auto out = f.run(request("app-1", true));
    EXPECT_TRUE(out.nothing_found);
    // The flag follows the request, even though there was nothing to apply.
    EXPECT_FALSE(out.dry_run);
    EXPECT_EQ(out.record, "absent");
    EXPECT_EQ(out.warnings, (std::vector<std::string>{"nada encontrado pra `app-1` — verifique com `kestrolane list`"}));
    // A run that takes the lock creates this directory; a uid without a trace must not leave one
    // behind.
    EXPECT_FALSE(fs::exists(f.t / "home/manifests/app-1"));

    // With --purge-data the secrets directory alone is a trace.
    kl::test::write_text(f.t / "secrets/app-2/secrets/K", "v");
    const auto plan = f.run(request("app-2", false, true));
    EXPECT_FALSE(plan.nothing_found);
    EXPECT_EQ(plan.removed_paths, (std::vector<std::string>{(f.t / "secrets/app-2/secrets").string()}));
}

TEST(UndeployPlan, RefusalsBeforeAnythingIsTouched) {
    Fixture f;
    // The uid becomes a directory name under several roots, so `..` or a slash would lead out of
    // the instance's own directories. Comparing rfind at position 0 with 0 checks only how the
    // message begins.
    EXPECT_EQ(f.refusal(request("..")).rfind("--instance-uid inválido", 0), 0u);
    EXPECT_EQ(f.refusal(request("a/b")).rfind("--instance-uid inválido", 0), 0u);
    // The uid is checked before the runtime is asked anything. The fake's calls add up over the
    // fixture's life, so this has to come before any run that gets further.
    EXPECT_EQ(f.docker.calls().size(), 0u);

    fs::create_directories(f.t / "data/apps/amb");
    fs::create_directories(f.t / "data/assets/redis/amb");
    // Refused even as a dry run, since request() is called with apply off. The braces around root
    // are literal text in the message, not a placeholder that gets filled in.
    EXPECT_EQ(f.refusal(request("amb", false, true)),
              "recusando purge: árvore ambígua — `{root}/apps/amb` E `{root}/assets/*/amb` existem; remova a "
              "incorreta manualmente e re-rode");
    // Without the purge the two trees neither raise the ambiguity nor count as a trace, so the
    // same uid is simply not found.
    EXPECT_TRUE(f.run(request("amb")).nothing_found);

    kl::test::write_text(f.t / "home/manifests/bad/deploy.json", "{not json");
    f.container("bad", "bad");
    const auto dry = f.run(request("bad"));
    // A dry run reports the corrupt record as a warning and still returns a plan, where the
    // purging apply below is refused.
    EXPECT_EQ(dry.record, "left_corrupted");
    ASSERT_EQ(dry.warnings.size(), 1u);
    EXPECT_EQ(dry.warnings[0].rfind("deploy.json corrompido (parse do deploy-record ", 0), 0u) << dry.warnings[0];
    EXPECT_EQ(f.refusal(request("bad", true, true)),
              "recusando purge: deploy.json corrompido — evidência incompleta pra destruir dados; re-rode com --force "
              "pra prosseguir mesmo assim");
    // The refusal has to come before any removal; the apply that follows also needs this container
    // still there.
    EXPECT_TRUE(f.docker.containers().count("bad"));
    // Without the purge the apply goes ahead and keeps the corrupt record.
    const auto applied = f.run(request("bad", true));
    EXPECT_EQ(applied.removed_containers, (std::vector<std::string>{"bad"}));
    EXPECT_EQ(applied.record, "left_corrupted");
    // Keeping the corrupt record is listed as an error even though the container was removed, so
    // the caller learns that the undeploy is not complete.
    EXPECT_EQ(applied.errors,
              (std::vector<std::string>{"deploy.json corrompido mantido pra forense (use --force pra remover)"}));
    EXPECT_TRUE(fs::exists(f.t / "home/manifests/bad/deploy.json"));
}

// One state gives three outcomes: a dry run only warns, an apply with purge is refused, and force
// goes ahead with nothing preserved. The forced request keeps apply off, so its warning is seen
// without removing anything.
TEST(UndeployPlan, UnresolvableTemplateNeedsForceToPurge) {
    Fixture f;
    f.container("app-1", "app-1");
    f.save(DeployRecord::create("app-1", "web"));
    const auto dry = f.run(request("app-1", false, true));
    EXPECT_TRUE(has(dry.warnings,
                    "template irresolvível — on_uninstall.preserve não honrável (dry-run: purge real exigirá --force)"));
    EXPECT_EQ(f.refusal(request("app-1", true, true)),
              "recusando purge: template irresolvível — on_uninstall.preserve não honrável; re-rode com --force pra "
              "ignorar preserve");
    auto forced = request("app-1", false, true);
    forced.force = true;
    const auto with_force = f.run(forced);
    EXPECT_TRUE(has(with_force.warnings,
                    "template irresolvível — on_uninstall.preserve não honrável (--force: preserve ignorado)"));
    EXPECT_TRUE(with_force.preserved.empty());
}

TEST(UndeployPlan, DependenciesBecomeWarningsDecommissionsAndResiduals) {
    Fixture f;
    f.container("app-1", "app-1");
    auto r = DeployRecord::create("app-1", "web");
    // The two dependencies differ in what can be done about their data: `plain` has no
    // on_decommission and can only be reported, while `db` names drop_db and can be released by a
    // purge.
    kl::manifest::DepRecord plain;
    plain.need = "cache";
    plain.asset_uid = "redis-1";
    plain.db_mutated = true;
    kl::manifest::DepRecord db;
    db.need = "db";
    db.asset_uid = "pg-1";
    db.db = "app1";
    db.on_decommission = "drop_db";
    db.db_mutated = true;
    db.returns = {{"dsn", "x"}};
    r.deps = {plain, db};
    f.save(r);
    auto forced = request("app-1", false, true);
    forced.force = true;
    const auto dry = f.run(forced);
    EXPECT_EQ(dry.warnings[0],
              "dados residuais no asset `redis-1` (need `cache`, db None, user None) — sem on_decommission; assets "
              "NUNCA são derrubados pelo undeploy");
    // The plan counts pg-1 as decommissioned and so leaves it out of the residuals; only redis-1
    // stays there.
    EXPECT_EQ(dry.decommissioned, (std::vector<std::string>{"pg-1:drop_db"}));
    EXPECT_EQ(dry.residual_deps, (std::vector<std::string>{"redis-1 (need cache)"}));

    // The same record without the purge: nothing is decommissioned, so both dependencies are
    // residual. Warnings follow the order of the record's deps, which puts pg-1 at index 1.
    const auto kept = f.run(request("app-1"));
    EXPECT_EQ(kept.warnings[1],
              "dados residuais no asset `pg-1` (need `db`, db Some(\"app1\"), user None) — preservados sem --purge-data");
    EXPECT_EQ(kept.residual_deps, (std::vector<std::string>{"redis-1 (need cache)", "pg-1 (need db)"}));

    // The apply: a dependency recorded without its species is skipped with a
    // warning and stays residual.
    forced.apply = true;
    // The dry run listed pg-1:drop_db as decommissioned; when the apply cannot carry it out, the
    // entry moves to the residuals, so the two reports differ for the same record.
    const auto applied = f.run(forced);
    EXPECT_EQ(applied.decommissioned, std::vector<std::string>{});
    EXPECT_TRUE(has(applied.warnings,
                    "decommission pg-1:drop_db: registro antigo sem `species` — pulado (libere manualmente no asset)"));
    EXPECT_EQ(applied.residual_deps, (std::vector<std::string>{"redis-1 (need cache)", "pg-1 (need db)"}));

    // With its species, a provider asset that does not run: the asset is
    // looked up by its uid as the pin, whose refusal is the warning's cause;
    // the data stays residual.
    f.container("app-1", "app-1");
    // Index 1 is `db`, by the order given to r.deps. The container is put back first because the
    // previous run was a real apply.
    r.deps[1].species = "postgresql";
    f.save(r);
    const auto not_running = f.run(forced);
    EXPECT_EQ(not_running.decommissioned, std::vector<std::string>{});
    EXPECT_TRUE(has(not_running.warnings, "decommission pg-1:drop_db (need `db`) falhou: [asset_pin_not_found] pin "
                                          "`pg-1` not found among running candidates: []"))
        << testing::PrintToString(not_running.warnings);
    EXPECT_EQ(not_running.residual_deps, (std::vector<std::string>{"redis-1 (need cache)", "pg-1 (need db)"}));
}

TEST(UndeployPlan, PrefixedVolumesTheInstanceOwnsUnlessAnotherInstanceClaimsThem) {
    Fixture f;
    // Owned: listed by the record, carrying the uid label, or mounted by a
    // container of the instance. The prefix alone: kept, "not owned".
    f.container("app", "app", {}, {kl::docker::ContainerMount{"volume", "app-mounted", "/m", true}});
    auto own = DeployRecord::create("app", "web");
    own.data_volumes = {"app-listed"};
    f.save(own);
    auto other = DeployRecord::create("svc", "web");
    other.data_volumes = {"app-shared"};
    f.save(other);
    // A record without any listed volume is enough to claim by name: app-1-data begins with both
    // `app-` and `app-1-`, and it goes to the longer uid.
    f.save(DeployRecord::create("app-1", "web"));
    // The prefix is the uid plus a hyphen. `appdata` lacks the hyphen and `x-app-data` does not
    // begin with the prefix, so neither appears among the removed or the skipped. `app-shared`
    // does match, but svc's record lists it.
    for (const char* v : {"appdata", "x-app-data", "app-1-data", "app-shared", "app-listed", "app-mounted", "app-stray"})
        f.docker.with_volume(v);
    // app-theirs carries the uid of an instance that has no record here, so it is skipped as not
    // owned rather than warned about as another instance's.
    f.docker.with_volume("app-data", {{"qvr.labels/uid", "app"}}).with_volume("app-theirs", {{"qvr.labels/uid", "zed"}});
    auto forced = request("app", false, true);
    forced.force = true;
    const auto dry = f.run(forced);
    // The names come out sorted, not in the order they were added: app-data was added after the
    // other two.
    EXPECT_EQ(dry.removed_volumes, (std::vector<std::string>{"app-data", "app-listed", "app-mounted"}));
    EXPECT_EQ(dry.skipped, (std::vector<std::string>{"volume app-stray (kept: not owned)",
                                                     "volume app-theirs (kept: not owned)"}));
    EXPECT_TRUE(has(dry.warnings, "volume `app-1-data` tem o prefixo `app-` mas pertence a `app-1` — deixado de fora"));
    EXPECT_TRUE(has(dry.warnings, "volume `app-shared` tem o prefixo `app-` mas pertence a `svc` — deixado de fora"));

    // Applied: only the owned ones go.
    forced.apply = true;
    const auto applied = f.run(forced);
    EXPECT_EQ(applied.removed_volumes, (std::vector<std::string>{"app-data", "app-listed", "app-mounted"}));
    EXPECT_EQ(applied.skipped, dry.skipped);
    // The report alone would not show a removal that was made but not listed, so the fake's calls
    // are checked as well.
    EXPECT_EQ(f.docker.count("remove_volume app-stray"), 0u);
    EXPECT_EQ(f.docker.count("remove_volume app-theirs"), 0u);
}

TEST(UndeployExecute, PartialRemovalKeepsTheRecordForARerun) {
    Fixture f;
    // Another instance's container on the instance's network keeps it busy.
    f.container("app-1", "app-1", {"n1"});
    f.container("app-1-side", "app-1");
    f.container("other", "app-2", {"n1"});
    f.docker.with_network("n1");
    auto r = DeployRecord::create("app-1", "web");
    r.side_effects = {{kl::manifest::SideEffectKind::network, "n1", true}};
    f.save(r);
    // Makes the owner check fail for one container only, so the run has to go on past an error and
    // still deal with app-1.
    f.docker.fail("container_owner app-1-side", FakeDocker::Fault::error);

    const auto out = f.run(request("app-1", true));
    EXPECT_EQ(out.removed_containers, (std::vector<std::string>{"app-1"}));
    // `other` is still attached to n1, so the network is skipped and not counted as an error; the
    // single error below comes from the failed owner check.
    EXPECT_EQ(out.skipped, (std::vector<std::string>{"network n1 (ocupada ou inacessível)"}));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].rfind("inspect de `app-1-side` falhou: failed to invoke docker inspect (owner check)", 0),
              0u)
        << out.errors[0];
    // The record stays because app-1-side is still there, and a later run can take up from it.
    EXPECT_EQ(out.record, "kept");
    EXPECT_EQ(out.warnings.back(), "registro mantido: remoção parcial — re-rode o undeploy pra retomar");
    EXPECT_TRUE(f.docker.containers().count("app-1-side"));
    EXPECT_TRUE(f.docker.containers().count("other"));
    // The removal went by the id the owner check saw, and was noted in the record.
    EXPECT_EQ(f.docker.count("remove_container_forced"), 1u);
    // A name could pass to another container between the check and the removal; an id cannot.
    EXPECT_EQ(f.docker.count("remove_container_forced app-1"), 0u);
    // A new store reads the record back from disk, so this checks what a rerun would find and not
    // what the run held in memory.
    const auto saved = kl::manifest::DeployRecordStore(f.t / "home").load("app-1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->side_effects.back().kind, kl::manifest::SideEffectKind::undeploy_container);
    EXPECT_EQ(saved->side_effects.back().id, "app-1");
    EXPECT_TRUE(fs::exists(f.t / "home/manifests/app-1/saga.jsonl"));
}

TEST(UndeployExecute, DataTreeNotInAnyMountIsNotPurged) {
    Fixture f;
    const fs::path base = f.t / "data/apps/app-1";
    kl::test::write_text(base / "db/file", "x");
    // The container's only mount comes from a directory outside the data root, so no mount backs
    // up the planned tree, although its place and name are right and the record agrees with it.
    f.container("app-1", "app-1", {}, {kl::docker::ContainerMount{"bind", "/elsewhere/app-1", "/srv", true}});
    auto r = DeployRecord::create("app-1", "web");
    r.storage_base = base.string();
    f.save(r);
    auto forced = request("app-1", true, true);
    // Force lifts the refusal over the unresolvable template, but not the one over missing mount
    // evidence.
    forced.force = true;
    const auto out = f.run(forced);
    // This refusal is an entry in the errors, not a thrown error: the run returns, the tree stays
    // whole and the record is kept.
    EXPECT_EQ(out.errors,
              (std::vector<std::string>{"base planejada `" + base.string() +
                                        "` não aparece nos mounts de nenhum container vivo da instância — purge da "
                                        "árvore recusado (KESTROLANE_DATA_ROOT divergente do deploy?)"}));
    EXPECT_TRUE(fs::exists(base / "db/file"));
    EXPECT_EQ(out.record, "kept");
}

// No record is saved, so the container's label is the only trace of the instance. That is enough
// for an apply to remove it, and the record is then reported as absent rather than removed.
TEST(UndeployExecute, AbsentRecordLeavesNoDirectoryBehind) {
    Fixture f;
    f.container("app-1", "app-1");
    const auto out = f.run(request("app-1", true));
    EXPECT_EQ(out.removed_containers, (std::vector<std::string>{"app-1"}));
    EXPECT_EQ(out.record, "absent");
    EXPECT_FALSE(fs::exists(f.t / "home/manifests/app-1"));  // created for the lock, gone again
}

}  // namespace
