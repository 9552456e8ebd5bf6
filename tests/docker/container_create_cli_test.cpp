// The deploy's container and network operations on the command line: the
// arguments docker receives, byte for byte, and the texts of each refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using Args = std::vector<std::string>;
using kl::test::ScriptedDocker;

ContainerCreate full_request() {
    ContainerCreate c;
    c.image = "registry.local/app:1";
    c.name = "app-web";
    c.env = {{"B_TOKEN", "s3cr3t value"}, {"A_MODE", "prod"}};
    c.labels = {{"z.last", "1"}, {"a.first", "x y"}};
    c.networks = {"front", "back"};
    c.network_aliases = {{"front", {"web", "www"}}, {"back", {"api"}}};
    c.volumes = {"/srv/data:/data", "cache:/cache:ro"};
    c.ports = {"8080:8080", "53:53/udp"};
    c.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
    c.command = std::vector<std::string>{"exec httpd"};
    c.restart_policy = "unless-stopped";
    c.ip = "10.213.4.7";
    c.dns = {"1.1.1.1"};
    c.tmpfs = {"/run", "/tmp:size=64m"};
    c.user = "1000:1000";
    c.cap_add = {"NET_ADMIN"};
    c.health_flags = {"--health-cmd", "wget -q -O- http://localhost/ || exit 1", "--health-interval", "5s"};
    return c;
}

struct CreateCase {
    const char* label;
    std::function<void(ContainerCreate&)> change;
    Args expected;  // "<env-file>" stands for the env-file's path
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.label; }
};

class CreateArguments : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateArguments, AreTheOnesTheOperatorSees) {
    ScriptedDocker docker("[ \"$1\" = create ] && echo c0ffee");
    auto request = full_request();
    GetParam().change(request);
    auto runtime = open_runtime();
    EXPECT_EQ(runtime->create_container(request), "c0ffee");

    auto calls = docker.calls();
    ASSERT_EQ(calls.size(), 1u);
    Args expected = GetParam().expected;
    for (std::size_t i = 0; i < expected.size() && i < calls[0].size(); ++i)
        if (expected[i] == "<env-file>") expected[i] = calls[0][i];
    EXPECT_EQ(calls[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Docker, CreateArguments,
    ::testing::Values(
        CreateCase{"full", [](ContainerCreate&) {},
                   {"create", "--name", "app-web", "--restart", "unless-stopped", "--network", "front", "--ip",
                    "10.213.4.7", "--network-alias", "web", "--network-alias", "www", "--dns", "1.1.1.1",
                    "--env-file", "<env-file>", "--label", "a.first=x y", "--label", "z.last=1", "-v",
                    "/srv/data:/data", "-v", "cache:/cache:ro", "--tmpfs", "/run", "--tmpfs", "/tmp:size=64m",
                    "--entrypoint", "/bin/sh", "--user", "1000:1000", "--cap-add", "NET_ADMIN", "--health-cmd",
                    "wget -q -O- http://localhost/ || exit 1", "--health-interval", "5s", "-p", "8080:8080", "-p",
                    "53:53/udp", "registry.local/app:1", "-c", "exec httpd"}},
        CreateCase{"host_mode_keeps_dns_drops_networks_and_ports",
                   [](ContainerCreate& c) {
                       c.network_mode = "host";
                       c.env.clear();
                       c.labels.clear();
                       c.volumes.clear();
                       c.tmpfs.clear();
                       c.health_flags.clear();
                       c.cap_add.clear();
                       c.user.reset();
                       c.entrypoint.reset();
                       c.command.reset();
                   },
                   {"create", "--name", "app-web", "--restart", "unless-stopped", "--network", "host", "--dns",
                    "1.1.1.1", "registry.local/app:1"}},
        CreateCase{"other_network_mode_keeps_ports_and_skips_first_network",
                   [](ContainerCreate& c) {
                       c = ContainerCreate{};
                       c.image = "img";
                       c.name = "n";
                       c.network_mode = "bridge";
                       c.networks = {"a", "b"};
                       c.ip = "10.0.0.2";
                       c.ports = {"80:80"};
                       c.entrypoint = std::vector<std::string>{};
                   },
                   {"create", "--name", "n", "--network", "bridge", "-p", "80:80", "img"}},
        CreateCase{"entrypoint_alone_and_empty_command",
                   [](ContainerCreate& c) {
                       c = ContainerCreate{};
                       c.image = "img";
                       c.name = "n";
                       c.entrypoint = std::vector<std::string>{"/init"};
                       c.command = std::vector<std::string>{};
                   },
                   {"create", "--name", "n", "--entrypoint", "/init", "img"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The environment reaches docker through its stdin, named as the env-file:
// never in an argument, and in no file a killed run could leave behind.
TEST(ContainerCreateCli, EnvironmentTravelsOnStdinOnly) {
    ScriptedDocker docker(
        "if [ \"$1\" = create ]; then\n"
        "  while [ $# -gt 0 ]; do [ \"$1\" = --env-file ] && { echo \"$2\" > \"$STATE/path\"; cat \"$2\" > \"$STATE/env\"; }; shift; done\n"
        "  echo c0ffee\n"
        "fi\n");
    open_runtime()->create_container(full_request());
    EXPECT_EQ(kl::read_file_if_exists(docker.state() / "path").value_or(""), "/dev/stdin\n");
    EXPECT_EQ(kl::read_file_if_exists(docker.state() / "env").value_or(""), "A_MODE=prod\nB_TOKEN=s3cr3t value\n");
    const auto calls = docker.calls();
    ASSERT_EQ(calls.size(), 1u);
    for (const auto& arg : calls[0]) EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
    EXPECT_TRUE(std::filesystem::is_empty(docker.path() / "tmp"));  // no file was made
}

TEST(ContainerCreateCli, RefusalsCarryDockersOwnMessage) {
    ScriptedDocker docker(
        "case \"$1\" in\n"
        "create) [ -f \"$STATE/empty\" ] && exit 0\n"
        "  echo 'Error response from daemon: Conflict. The container name \"/app-web\" is already in use' >&2; exit 125;;\n"
        "inspect) printf 'c0ffee\\t/app-web\\n';;\n"
        "start) kill -9 $$;;\n"
        "network) echo 'Error response from daemon: network back not found' >&2; exit 1;;\n"
        "esac\n");
    auto runtime = open_runtime();
    auto request = full_request();
    EXPECT_EQ(kl::test::error_of([&] { runtime->create_container(request); }),
              "docker create failed (exit Some(125)): Error response from daemon: Conflict. The container name "
              "\"/app-web\" is already in use");
    kl::test::write_text(docker.state() / "empty", "");
    EXPECT_EQ(kl::test::error_of([&] { runtime->create_container(request); }),
              "docker create succeeded but returned an empty container id");
    EXPECT_EQ(kl::test::error_of([&] { runtime->start_container("app-web"); }),
              "docker start `app-web` failed (exit None): ");
    EXPECT_EQ(kl::test::error_of([&] { runtime->connect_network("back", "app-web", {"api", "v1"}); }),
              "docker network connect `back` on `app-web` failed (exit Some(1)): Error response from daemon: network "
              "back not found");
    // Both act on the full id the name resolves to.
    EXPECT_EQ(docker.calls_starting({"network"}).at(0),
              (Args{"network", "connect", "--alias", "api", "--alias", "v1", "back", "c0ffee"}));
    EXPECT_EQ(docker.calls_starting({"start"}).at(0), (Args{"start", "c0ffee"}));
}

TEST(ContainerCreateCli, DockerThatCannotBeStartedIsNamed) {
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    kl::test::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    auto runtime = open_runtime();
    auto chain = kl::test::error_chain([&] { runtime->create_container(full_request()); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to invoke docker — is the daemon running?");
    EXPECT_EQ(kl::test::error_message([&] { runtime->create_network("back", std::nullopt); }),
              "failed to invoke docker for `network create back`");
    EXPECT_EQ(kl::test::error_message([&] { runtime->start_container("web"); }),
              "failed to invoke docker for `start web`");
    EXPECT_NO_THROW(runtime->force_remove("web"));
    EXPECT_TRUE(runtime->network_ids().empty());
    EXPECT_FALSE(runtime->container_image_id("web"));
}

TEST(ContainerCreateCli, NetworkQuestionsAndChanges) {
    ScriptedDocker docker(
        "case \"$1 $2\" in\n"
        "'network ls') printf 'aaa111\\nbbb222\\n';;\n"
        "'network inspect') echo '10.213.0.0/24 fd00::/64 '; echo 'No such network: gone' >&2; exit 1;;\n"
        "'network create') echo 'Error response from daemon: Pool overlaps with other one on this address space' >&2; exit 1;;\n"
        "'inspect -f') echo ' sha256:abc ';;\n"
        "'inspect --type') printf 'fffeee\\t/web\\n';;\n"
        "esac\n");
    auto runtime = open_runtime();
    EXPECT_EQ(runtime->network_ids(), (Args{"aaa111", "bbb222"}));
    auto listing = runtime->network_subnets({"aaa111", "gone"});
    EXPECT_FALSE(listing.complete);
    EXPECT_EQ(listing.subnets, (Args{"10.213.0.0/24", "fd00::/64"}));
    auto refusal = runtime->create_network("kl_internal", std::string("10.213.1.0/24"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->exit, "exit Some(1)");
    EXPECT_EQ(refusal->message, "Error response from daemon: Pool overlaps with other one on this address space");
    EXPECT_EQ(runtime->container_image_id("web"), "sha256:abc");
    runtime->force_remove("web");

    EXPECT_EQ(docker.calls(),
              (std::vector<Args>{{"network", "ls", "-q"},
                                 {"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Subnet}} {{end}}", "aaa111", "gone"},
                                 {"network", "create", "--subnet", "10.213.1.0/24", "kl_internal"},
                                 // By the id the exact name resolves to.
                                 {"inspect", "--type", "container", "--format", "{{.Id}}\t{{.Name}}", "--", "web"},
                                 {"inspect", "-f", "{{.Image}}", "fffeee"},
                                 {"inspect", "--type", "container", "--format", "{{.Id}}\t{{.Name}}", "--", "web"},
                                 {"rm", "-f", "fffeee"}}));
}

TEST(ContainerCreateCli, ValuesTheEnvFileCannotCarryStopBeforeDockerRuns) {
    ScriptedDocker docker;
    auto request = full_request();
    request.env["CERT"] = "line1\nline2";
    EXPECT_EQ(kl::test::error_of([&] { open_runtime()->create_container(request); }),
              "the value of environment variable `CERT` holds a line break or NUL, which the docker command line "
              "cannot pass");
    EXPECT_TRUE(docker.calls().empty());
}

}  // namespace
}  // namespace kl::docker
