// `undeploy` in-process over the in-memory runtime: a partial removal prints
// its whole report (the table, or one envelope that still says success)
// before the command fails, and a refusal in a machine format prints the
// failure envelope before it fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manifest/deploy_record.hpp"
#include "removal_command_run.hpp"

namespace {

using kl::cli::UndeployArgs;
using kl::output::OutputFormat;
using kl::test::FakeDocker;

struct UndeployRun : kl::test::RemovalCommandRun {
    kl::test::ScopedEnv data_root{"KESTROLANE_DATA_ROOT", (home / "data").string()};

    UndeployRun() {
        // Two containers of the instance; the owner of the second cannot be
        // read, so it stays and the removal is partial.
        FakeDocker::Container c;
        c.labels = {{"qvr.labels/uid", "app-1"}};
        docker->with_container("app-1", c).with_container("app-1-side", c);
        docker->fail("container_owner app-1-side", FakeDocker::Fault::error);
        kl::manifest::DeployRecordStore(home.path()).save(kl::manifest::DeployRecord::create("app-1", "web"));
    }
};

UndeployArgs apply(OutputFormat output) {
    UndeployArgs a;
    a.instance_uid = "app-1";
    a.apply = true;
    a.output = output;
    return a;
}

TEST(UndeployCommand, APartialRemovalFailsAfterTheWholeReport) {
    const std::string partial = "error: undeploy parcial: 1 erro(s) — re-rode pra retomar";
    {
        UndeployRun u;
        EXPECT_EQ(u.run(apply(OutputFormat::human)), partial);
        EXPECT_NE(u.out.find("container  app-1 "), std::string::npos) << u.out;
        EXPECT_NE(u.out.find("registro: kept\n"), std::string::npos) << u.out;
        EXPECT_TRUE(u.out.ends_with("1 removidos, 0 preservados, 0 pulados\n")) << u.out;
        EXPECT_NE(u.err.find("ERRO: inspect de `app-1-side` falhou"), std::string::npos) << u.err;
        EXPECT_TRUE(std::filesystem::exists(u.home / "manifests/app-1/deploy.json"));
    }
    {
        UndeployRun u;
        EXPECT_EQ(u.run(apply(OutputFormat::json)), partial);
        ASSERT_EQ(std::count(u.out.begin(), u.out.end(), '\n'), 1) << u.out;  // one envelope, one line
        const auto envelope = nlohmann::ordered_json::parse(u.out);
        EXPECT_EQ(envelope["success"], true);
        EXPECT_EQ(envelope["command"], "undeploy");
        EXPECT_EQ(envelope["data"]["removed_containers"], nlohmann::ordered_json({"app-1"}));
        EXPECT_EQ(envelope["data"]["record"], "kept");
        EXPECT_EQ(envelope["data"]["errors"].size(), 1u);
        EXPECT_EQ(u.err, "");  // the warnings are inside the envelope
    }
}

// An instance that left no trace: the plan line of a dry run, then the one
// warning, and no table; applied, the warning alone.
TEST(UndeployCommand, NothingFoundIsOneWarningAfterThePlanLineOfADryRun) {
    const std::string warning = "warn: nada encontrado pra `ghost`\n";
    for (const bool applied : {false, true}) {
        kl::test::RemovalCommandRun u;
        UndeployArgs args;
        args.instance_uid = "ghost";
        args.apply = applied;
        EXPECT_EQ(u.run(args), "0");
        EXPECT_EQ(u.out, applied ? warning : "PLANO (dry-run) — nada foi removido; rode com --apply\n" + warning);
        EXPECT_EQ(u.err, "");
    }
}

TEST(UndeployCommand, AMachineRefusalPrintsTheFailureEnvelopeFirst) {
    UndeployRun u;
    auto args = apply(OutputFormat::yaml);
    args.instance_uid = "../app-1";
    EXPECT_EQ(u.run(args), "error: --instance-uid inválido");
    EXPECT_NE(u.out.find("success: false\n"), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("code: E9001\n"), std::string::npos) << u.out;
    // The message is the failure with its causes.
    EXPECT_NE(u.out.find("message: '--instance-uid inválido: "), std::string::npos) << u.out;
    EXPECT_EQ(u.docker->calls().size(), 0u);
}

}  // namespace
