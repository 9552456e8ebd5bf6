// Lifecycle hooks against the private engine, through the runtime's Engine
// API and through its docker command line alike: waits on real health
// checks, commands run in a container, networks created and removed, and the
// stable-state check of a running and of a stopped container; another
// tenant's network is never taken for the one a hook names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "deploy/hooks/lifecycle_hooks.hpp"
#include "docker/runtime.hpp"
#include "eval/context.hpp"
#include "playbook/v3/lifecycle.hpp"
#include "support/another_tenant.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::playbook::v3::Hook;
using kl::playbook::v3::Network;
using kl::test::docker_cmd;

class HooksEngine : public ::testing::TestWithParam<kl::docker::Backend> {
protected:
    void SetUp() override {
        kl::test::docker_host();
        if (GetParam() == kl::docker::Backend::engine_api) {
            engine = kl::docker::open_runtime();
            ASSERT_EQ(engine->backend(), kl::docker::Backend::engine_api);
            runtime = engine.get();
        } else {
            // A docker of the test's own reaches the engine while the
            // runtime's socket is one that does not exist.
            cli.emplace(kl::test::engine_docker(bin.path()));
            runtime = &**cli;
        }
        host = host_hook_host(*runtime, false, {}, {}, kl::write_stderr);
        host.progress = [this](std::string_view line) { lines.emplace_back(line); };
    }

    void run(const std::vector<Hook>& hooks, const std::string& container) {
        run_lifecycle_hooks("post_deploy", hooks, container, {}, kl::eval::EvalContext{}, host);
    }

    std::string failure(const std::vector<Hook>& hooks, const std::string& container) {
        try {
            run(hooks, container);
        } catch (const kl::Error& e) {
            return e.message();
        }
        ADD_FAILURE() << "the hooks succeeded";
        return "";
    }

    // A busybox container that keeps running and stops at once when asked.
    void start(const std::string& name, std::vector<std::string> health = {}) {
        std::vector<std::string> args = {"run", "-d", "--name", name};
        args.insert(args.end(), health.begin(), health.end());
        for (std::string word : {kl::test::test_image(), std::string("sh"), std::string("-c"),
                                 std::string("sleep 2; touch /tmp/up; trap 'exit 0' TERM; while :; do sleep 1; done")})
            args.push_back(word);
        auto r = docker_cmd(args);
        ASSERT_TRUE(r.success()) << r.err;
    }

    kl::test::EngineLitter litter;
    kl::test::TempDir bin;
    std::unique_ptr<kl::docker::Runtime> engine;
    std::optional<kl::test::CommandLineRuntime> cli;
    kl::docker::Runtime* runtime = nullptr;
    HookHost host;
    kl::test::ScopedEnv no_colour{"NO_COLOR", "1"};
    std::vector<std::string> lines;
};

Hook wait_healthy(std::string timeout) {
    Hook h;
    h.id = "up";
    h.action = "wait_healthy";
    h.timeout = std::move(timeout);
    h.interval = "1s";
    return h;
}

TEST_P(HooksEngine, WaitHealthyFollowsTheContainersHealthCheck) {
    const std::string healthy = litter.container("hook-healthy");
    const std::string sick = litter.container("hook-sick");
    const std::string plain = litter.container("hook-plain");
    // Healthy once the file exists, two seconds after the start.
    start(healthy, {"--health-cmd", "test -f /tmp/up", "--health-interval", "1s", "--health-retries", "30"});
    start(sick, {"--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"});
    start(plain);

    run({wait_healthy("30s")}, healthy);
    EXPECT_EQ(lines.back(), "OK [post_deploy] `" + healthy + "` is healthy\n");
    run({wait_healthy("30s")}, plain);
    EXPECT_EQ(lines.back(), "OK [post_deploy] `" + plain + "` is running\n");
    EXPECT_EQ(failure({wait_healthy("30s")}, sick), "[post_deploy] hook `up` wait_healthy: `" + sick + "` is unhealthy");

    const std::string absent = kl::test::unique_name("hook-absent");
    EXPECT_EQ(failure({wait_healthy("1s")}, absent),
              "[post_deploy] hook `up` wait_healthy: timeout after 1s waiting for `" + absent + "` (last status: ``)");
}

TEST_P(HooksEngine, StableStateSeesARunningAndAStoppedContainer) {
    const std::string name = litter.container("hook-stable");
    start(name);
    Hook h;
    h.id = "stays";
    h.action = "assert_stable_state";
    h.settle = "1s";
    run({h}, name);
    ASSERT_TRUE(docker_cmd({"stop", "-t", "1", name}).success());
    EXPECT_EQ(failure({h}, name), "[post_deploy] hook `stays` (assert_stable_state): container `" + name +
                                      "` is not running (State.Running=false)");
}

TEST_P(HooksEngine, NetworkIsCreatedOnceAndRemovedOnce) {
    const std::string name = litter.network_name("hook-net");
    auto hook = [&](std::string operation) {
        Hook h;
        h.id = "net";
        h.action = "docker_network";
        h.network = Network{std::move(operation), name, "bridge", true};
        return h;
    };
    run({hook("create"), hook("create")}, "unused");
    auto inspect = docker_cmd({"network", "inspect", "--format", "{{.Driver}} {{.Attachable}}", name});
    ASSERT_TRUE(inspect.success()) << inspect.err;
    EXPECT_EQ(inspect.out, "bridge true\n");

    run({hook("remove"), hook("remove")}, "unused");
    EXPECT_FALSE(docker_cmd({"network", "inspect", name}).success());
    const std::vector<std::string> expected = {
        "OK [post_deploy] network `" + name + "` created\n",
        "→ [post_deploy] network `" + name + "` already exists, skipping create\n",
        "OK [post_deploy] network `" + name + "` removed\n",
    };
    EXPECT_EQ(lines, expected);

    // A create Docker refuses quotes the docker program's words.
    Hook refused = hook("create");
    refused.network->driver = "kl-nosuchdriver";
    EXPECT_EQ(failure({refused}, "unused"),
              "[post_deploy] hook `net` (docker_network create) failed: Error response from daemon: plugin "
              "\"kl-nosuchdriver\" not found");
}

// Docker reads a network name it does not know as the start of an id: a
// hook naming the first digits of another tenant's network id creates and
// removes a network of that exact name, never the tenant's.
TEST_P(HooksEngine, ANetworkNamedLikeAnotherNetworksIdIsNeverThatNetwork) {
    kl::test::AnotherTenant tenant;
    const std::string name = tenant.network().id.substr(0, 12);
    const auto before = tenant.snapshot();
    auto hook = [&](std::string operation) {
        Hook h;
        h.id = "net";
        h.action = "docker_network";
        h.network = Network{std::move(operation), name, std::nullopt, false};
        return h;
    };
    // Nothing of that name yet: removing it is already done.
    run({hook("remove")}, "unused");
    EXPECT_TRUE(lines.empty()) << lines.front();

    run({hook("create")}, "unused");
    const auto ours = docker_cmd({"network", "inspect", "--format", "{{.Id}} {{.Name}}", name});
    ASSERT_TRUE(ours.success()) << ours.err;
    const std::string id = ours.out.substr(0, ours.out.find(' '));
    litter.also_network(id);
    EXPECT_NE(id, tenant.network().id);
    EXPECT_EQ(ours.out, id + " " + name + "\n");

    run({hook("remove")}, "unused");
    EXPECT_FALSE(docker_cmd({"network", "inspect", id}).success()) << "ours is removed";
    EXPECT_EQ(lines, (std::vector<std::string>{"OK [post_deploy] network `" + name + "` created\n",
                                               "OK [post_deploy] network `" + name + "` removed\n"}));
    EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
}

TEST_P(HooksEngine, DockerExecRunsInTheContainerAndReportsItsFailure) {
    const std::string name = litter.container("hook-exec");
    start(name);
    Hook h;
    h.id = "migrate";
    h.action = "docker_exec";
    h.command = std::vector<std::string>{"sh", "-c", "touch /tmp/migrated"};
    run({h}, name);
    EXPECT_TRUE(docker_cmd({"exec", name, "test", "-f", "/tmp/migrated"}).success());

    h.command = std::vector<std::string>{"sh", "-c", "echo ' schema is locked ' >&2; exit 3"};
    EXPECT_EQ(failure({h}, name), "[post_deploy] hook `migrate` (docker_exec) failed (exit Some(3)): schema is locked");

    // Docker refusing the exec is its exit status and standard error, never
    // a docker that could not be started.
    const std::string absent = kl::test::unique_name("hook-gone");
    EXPECT_EQ(failure({h}, absent), "[post_deploy] hook `migrate` (docker_exec) failed (exit Some(1)): Error response "
                                    "from daemon: No such container: " + absent);
    h.command = std::vector<std::string>{};
    EXPECT_EQ(failure({h}, name), "[post_deploy] hook `migrate` (docker_exec) failed (exit Some(1)): docker: 'docker "
                                  "exec' requires at least 2 arguments\n\nUsage:  docker exec [OPTIONS] CONTAINER "
                                  "COMMAND [ARG...]\n\nSee 'docker exec --help' for more information");
}

INSTANTIATE_TEST_SUITE_P(Backends, HooksEngine,
                         ::testing::Values(kl::docker::Backend::engine_api, kl::docker::Backend::command_line),
                         [](const ::testing::TestParamInfo<kl::docker::Backend>& info) {
                             return info.param == kl::docker::Backend::engine_api ? "EngineApi" : "CommandLine";
                         });

}  // namespace
}  // namespace kl::deploy
