// `gc` in-process over the in-memory runtime: a clean host, the failure
// after a complete report when one removal fails, and the YAML form.

#include <gtest/gtest.h>

#include "manifest/deploy_record.hpp"
#include "removal_command_run.hpp"

namespace {

using kl::cli::GcArgs;
using kl::test::FakeDocker;

using GcRun = kl::test::RemovalCommandRun;

TEST(GcCommand, CleanHost) {
    GcRun gc;
    std::filesystem::create_directories(gc.home / "manifests");
    // run() hands back the exit code as text, or `error: ` and the message, so one comparison
    // covers both outcomes.
    EXPECT_EQ(gc.run(GcArgs{}), "0");
    EXPECT_EQ(gc.out, "✓ nenhum leftover encontrado\n");
    GcArgs json;
    json.output = kl::output::OutputFormat::json;
    EXPECT_EQ(gc.run(json), "0");
    // Only the second run's output is here, without the table line before it: the captured output
    // starts afresh with each run.
    EXPECT_EQ(gc.out, "{\n  \"applied\": false,\n  \"candidates\": [],\n  \"to_remove\": 0,\n  \"removed\": 0,\n  \"kept\": 0\n}\n");
    EXPECT_EQ(gc.err, "");
}

TEST(GcCommand, AFailedRemovalFailsTheCommandAfterTheWholeReport) {
    GcRun gc;
    FakeDocker::Container stash;
    stash.status = "exited";
    // The label names no uid, so both containers are reported as stashes with no owning record.
    stash.labels = {{"qvr.labels/spec", "x"}};
    gc.docker->with_container("a__old", stash).with_container("b__old", stash);
    std::filesystem::create_directories(gc.home / "manifests");
    // The fake makes ids from names; the second row's is b__old's.
    const auto rows = gc.docker->list_containers(std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    // The fault is tied to one id, so a__old is removed normally and only b__old fails.
    gc.docker->fail("remove_container_forced " + rows[1].id, FakeDocker::Fault::error);

    GcArgs args;
    args.apply = true;
    EXPECT_EQ(gc.run(args), "error: gc: 1 remoção(ões) falharam");
    // The failed row shows the command and its cause, and the summary still follows. Both rows
    // count as to remove, but only one as removed.
    EXPECT_EQ(gc.out,
              "  [removido] stash_container            a__old                                   stash sem record dono\n"
              "  [FALHOU] stash_container            b__old                                   stash sem record dono\n"
              "             docker rm -f " + rows[1].id + ": injected failure of remove_container_forced\n"
              "\n2 candidato(s): 2 a remover, 0 mantido(s)/reportado(s), 1 removido(s)\n");
}

TEST(GcCommand, YamlReportAndTheWarningForAnInstanceWithoutRecord) {
    GcRun gc;
    FakeDocker::Container orphan;
    orphan.status = "exited";
    // The uid label ties the container to app-9, which has neither a record nor an adoption, so it
    // is reported as an orphan.
    orphan.labels = {{"qvr.labels/uid", "app-9"}, {"qvr.labels/spec", "x"}};
    gc.docker->with_container("app-9", orphan);
    std::filesystem::create_directories(gc.home / "manifests");
    GcArgs args;
    args.instance_uid = "app-9";
    args.output = kl::output::OutputFormat::yaml;
    EXPECT_EQ(gc.run(args), "0");
    EXPECT_EQ(gc.out,
              "applied: false\ncandidates:\n- kind: orphan_container\n  id: app-9\n  owner_uid: app-9\n  action: remove\n"
              "  reason: label qvr.labels/spec do kestrolane, mas uid `app-9` não tem deploy.json nem adoção\n"
              "  authority: label qvr.labels/spec + ausência de record/adoção\nto_remove: 1\nremoved: 0\nkept: 0\n\n");
    EXPECT_EQ(gc.err, "aviso: sem deploy-record para `app-9` em " + (gc.home / "manifests").string() +
                          " — só containers rotulados com esse uid entram\n");
    // Without `apply` the action `remove` is only a plan: `to_remove` is 1, `removed` is 0 and the
    // runtime gets no removal call.
    EXPECT_EQ(gc.docker->count("remove_container_forced"), 0u);
}

TEST(GcCommand, AWarningGivenBeforeTheHostIsListedStaysWhenTheListingFails) {
    GcRun gc;
    std::filesystem::create_directories(gc.home / "manifests");
    // The listing fails after the uid has been looked up, so the warning must already be in stderr
    // while stdout has no partial report.
    gc.docker->fail("list_containers", FakeDocker::Fault::error);
    GcArgs args;
    args.instance_uid = "app-9";
    EXPECT_EQ(gc.run(args).rfind("error: ", 0), 0u);
    EXPECT_EQ(gc.out, "");
    EXPECT_EQ(gc.err, "aviso: sem deploy-record para `app-9` em " + (gc.home / "manifests").string() +
                          " — só containers rotulados com esse uid entram\n");
}

TEST(GcCommand, RefusesWhatCannotBeTrusted) {
    GcRun gc;
    GcArgs bad_uid;
    // The uid would climb out of the manifests directory if used as a path component, so it is
    // refused before the runtime is asked anything.
    bad_uid.instance_uid = "../x";
    EXPECT_EQ(gc.run(bad_uid).rfind("error: --instance-uid inválido", 0), 0u);
    EXPECT_EQ(gc.docker->calls().size(), 0u);  // nothing listed for such a uid

    // An adoption registry that cannot be read must not make adopted
    // containers look orphaned.
    kl::test::write_text(gc.home / "adopted", "not a directory");
    // The read failure ends the command; taking it for an empty registry would turn adopted
    // containers into candidates for removal.
    EXPECT_EQ(gc.run(GcArgs{}), "error: lendo registros de adoção");
    EXPECT_EQ(gc.docker->count("remove_container_forced"), 0u);
}

}  // namespace
