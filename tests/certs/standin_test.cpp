// The store locator and resolver discovery against the private engine, with
// a Traefik stand-in: a busybox container named like Traefik whose command
// line carries the storage flag and which binds the test's store directory.
// Every suite here holds the "engine_labels" ctest lock (its name says
// TraefikStandin): the lookups take the first Traefik-like container they
// see, so no two such tests may run at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "certs/acme_locator.hpp"
#include "certs/resolvers.hpp"
#include "docker/runtime.hpp"
#include "observe/traefik_acme.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/private_mounts.hpp"
#include "support/support.hpp"
#include "support/traefik_standin.hpp"

namespace kl::certs {
namespace {

namespace fs = std::filesystem;

// Both back-ends: the Engine API, and the command line through a docker of
// the test's own that reaches the engine.
class LookupTraefikStandin : public ::testing::Test {
protected:
    void SetUp() override {
        api = kl::docker::open_runtime();
        cli.emplace(kl::test::engine_docker(t / "bin"));
    }
    std::vector<kl::docker::Runtime*> runtimes() { return {api.get(), &**cli}; }
    kl::test::TempDir t;
    kl::test::EngineLitter litter;
    std::unique_ptr<kl::docker::Runtime> api;
    std::optional<kl::test::CommandLineRuntime> cli;
};

TEST_F(LookupTraefikStandin, StoreAndResolversFromTheRunningContainer) {
    if (!kl::test::start_traefik_standin(litter, t / "le")) return;
    // The store need not exist yet: the flag and the bind name it.
    for (kl::docker::Runtime* docker : runtimes()) {
        EXPECT_EQ(find_traefik_acme_json(*docker), (t / "le/acme.json").string());
        EXPECT_EQ(observe::locate_traefik_acme(*docker), (t / "le/acme.json").string());
        EXPECT_EQ(discover_acme_resolvers(*docker), std::vector<std::string>{"le"});
    }
}

TEST_F(LookupTraefikStandin, StoppedTraefikIsNotSeen) {
    const auto name = kl::test::start_traefik_standin(litter, t / "le");
    if (!name) return;
    ASSERT_TRUE(kl::test::docker_cmd({"stop", "-t", "0", *name}).success());
    for (kl::docker::Runtime* docker : runtimes()) {
        EXPECT_TRUE(discover_acme_resolvers(*docker).empty());
        EXPECT_EQ(observe::locate_traefik_acme(*docker), observe::kDefaultAcmeStore);
        // Without a running Traefik and without /opt/traefik/acme.json there is no store.
        auto child = kl::test::run_with_private_mounts([&] {
            kl::test::mount_tmpfs("/opt");
            return find_traefik_acme_json(*docker) ? 1 : 0;
        });
        EXPECT_EQ(child.status, 0) << child.err;
    }
}

}  // namespace
}  // namespace kl::certs
