// The purge's guard rails (the base must be the instance's own tree) and
// the human report of an undeploy.

#include <gtest/gtest.h>

#include "deploy/removal/undeploy.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

// Pins what an undeploy may purge and how it reports itself, mostly as exact strings. The first
// test builds a real tree with symbolic links under a temporary directory, because a link can only
// be told from a directory on disk, and runs a table of bases through purge_base_refusal.
// path_within is tried on bare strings, and render_undeploy_human on hand-filled UndeployData, so
// no container runtime is involved. The Portuguese texts are part of what is checked: rewording a
// message means changing it here too.
TEST(PurgeBase, RefusedUnlessItIsTheInstancesOwnTree) {
    kl::test::TempDir dir;
    const std::string root = (dir / "data").string();
    fs::create_directories(dir / "data/apps/app-1");
    fs::create_directories(dir / "data/assets/postgres/db-1");
    fs::create_directories(dir / "elsewhere/app-1");
    fs::create_directories(dir / "data/apps/real");
    // app-2 has the right name in the right place, so nothing but its being a link gives a reason
    // to refuse it.
    fs::create_symlink(dir / "data/apps/real", dir / "data/apps/app-2");
    // Through this link data/linked/app-1 exists and its path begins with the data root, which
    // shows that lying under the root is not enough.
    fs::create_symlink(dir / "elsewhere", dir / "data/linked");

    struct Case {
        // An empty species accepts db-1 under assets/postgres and is printed as `<species>` in a
        // refusal; a given one must match, so mysql refuses that same base.
        std::string base, uid, data_root, species, refusal;  // refusal empty: allowed
    };
    // One reason is given even where several hold: `/data` also ends in the wrong name but is
    // refused for its depth. The leading root counts as a component, so `/data` has 2 and
    // `/data/apps` has 3, which gets past the depth check to the name check. With the uid `apps`
    // the name matches too, and the rule on protected directories stops it.
    const std::vector<Case> cases = {
        {"/data", "app-1", "/data", "", "recusando purge: base `/data` rasa demais (2 componentes < 3)"},
        {"/data/apps", "app-1", "/data", "",
         "recusando purge: último componente de `/data/apps` é Some(\"apps\"), esperado `app-1`"},
        {"/data/apps", "apps", "/data", "", "recusando purge: base `/data/apps` é um diretório raiz protegido"},
        {root + "/apps/other", "app-1", root, "",
         "recusando purge: último componente de `" + root + "/apps/other` é Some(\"other\"), esperado `app-1`"},
        {"data/apps/app-1", "app-1", "/data", "", "recusando purge: base `data/apps/app-1` não é absoluta"},
        {(dir / "elsewhere/app-1").string(), "app-1", root, "",
         "recusando purge: base `" + (dir / "elsewhere/app-1").string() + "` fora da árvore da instância (`" + root +
             "/apps/app-1` ou `" + root + "/assets/<species>/app-1`)"},
        {root + "/linked/app-1", "app-1", root, "",
         "recusando purge: base `" + root + "/linked/app-1` fora da árvore da instância (`" + root +
             "/apps/app-1` ou `" + root + "/assets/<species>/app-1`)"},
        {root + "/apps/app-2", "app-2", root, "", "recusando purge: base `" + root + "/apps/app-2` é um link simbólico"},
        {root + "/assets/postgres/db-1", "db-1", root, "mysql",
         "recusando purge: base `" + root + "/assets/postgres/db-1` fora da árvore da instância (`" + root +
             "/apps/db-1` ou `" + root + "/assets/mysql/db-1`)"},
        // Components as written: a ".." is a component of its own and never
        // a name; a name is shown in its debugging form.
        {"/data/..", "app-1", "/data", "", "recusando purge: último componente de `/data/..` é None, esperado `app-1`"},
        {root + "/apps/app-1/..", "app-1", root, "",
         "recusando purge: último componente de `" + root + "/apps/app-1/..` é None, esperado `app-1`"},
        {"/data//apps/./", "app-1", "/data", "",
         "recusando purge: último componente de `/data//apps/./` é Some(\"apps\"), esperado `app-1`"},
        {root + "/apps/say \"hi\"\n", "app-1", root, "",
         "recusando purge: último componente de `" + root + "/apps/say \"hi\"\n` é Some(\"say \\\"hi\\\"\\n\"), esperado `app-1`"},
        {root + "/apps/app-1", "app-1", root, "", ""},
        {root + "/assets/postgres/db-1", "db-1", root, "postgres", ""},
        {root + "/assets/postgres/db-1", "db-1", root, "", ""},
    };
    // An allowed base gives an empty optional, folded to an empty string so that both kinds of row
    // share one comparison.
    for (const auto& c : cases)
        EXPECT_EQ(kl::removal::purge_base_refusal(c.base, c.uid, c.data_root, c.species).value_or(""), c.refusal)
            << c.base;
}

TEST(PurgeBase, MountEvidenceComparesWholeComponents) {
    EXPECT_TRUE(kl::removal::path_within("/data/apps/app1", "/data/apps/app1"));
    EXPECT_TRUE(kl::removal::path_within("/data/apps/app1/db", "/data/apps/app1"));
    // A trailing slash on the base adds no component.
    EXPECT_TRUE(kl::removal::path_within("/data/apps/app1/db", "/data/apps/app1/"));
    // A plain prefix comparison would accept this pair and let app10's mount count as evidence for
    // app1's tree.
    EXPECT_FALSE(kl::removal::path_within("/data/apps/app10", "/data/apps/app1"));
    EXPECT_FALSE(kl::removal::path_within("/data/apps", "/data/apps/app1"));
}

TEST(UndeployText, TableWarningsAndSummary) {
    kl::removal::UndeployData d;
    d.instance_uid = "app-1";
    // UndeployData starts out as a dry run, which the last case below relies on, so an applied
    // report has to clear the flag.
    d.dry_run = false;
    d.removed_containers = {"app-1"};
    d.removed_paths = {"/data/apps/app-1"};
    d.skipped = {"intruder"};
    d.preserved = {"data"};
    d.decommissioned = {"pg-1:drop_db"};
    d.record = "kept";
    d.warnings = {"w1"};
    d.residual_deps = {"pg-1 (need db)"};
    d.errors = {"e1"};
    const auto t = kl::removal::render_undeploy_human(d);
    EXPECT_EQ(t.out,
              "TIPO       ID                                           AÇÃO\n"
              "container  app-1                                        removido\n"
              "path       /data/apps/app-1                             removido\n"
              "provider   pg-1:drop_db                                 descomissionado\n"
              "-          intruder                                     pulado\n"
              "storage    data                                         preservado\n"
              "registro: kept\n");
    EXPECT_EQ(t.err, "warn: w1\nnota: dados residuais em asset: pg-1 (need db)\nERRO: e1\n");
    // The 2 is one container plus one path; the decommissioned provider has a row in the table but
    // is not counted here.
    EXPECT_EQ(t.summary, "2 removidos, 1 preservados, 1 pulados\n");

    kl::removal::UndeployData none;
    none.instance_uid = "ghost";
    none.nothing_found = true;
    none.dry_run = false;  // applied: no plan line before the warning
    EXPECT_EQ(kl::removal::render_undeploy_human(none).out, "warn: nada encontrado pra `ghost`\n");

    kl::removal::UndeployData plan;
    plan.removed_containers = {"a"};
    plan.record = "removed";
    // rfind with position 0 matches only at the very start, so this checks that the plan line
    // comes first and the table header follows directly, and leaves the rest open.
    EXPECT_EQ(kl::removal::render_undeploy_human(plan).out.rfind("PLANO (dry-run) — nada foi removido; rode com --apply\n"
                                                                 "TIPO",
                                                                 0),
              0u);
}

}  // namespace
