// What each back-end sends for a launch record: the Engine API create body and
// the docker run command line.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

ContainerLaunchConfig minimal() {
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    c.restart_policy = "unless-stopped";
    return c;
}

ContainerLaunchConfig full() {
    ContainerLaunchConfig c = minimal();
    c.memory_limit = 536870912;
    c.env = {{"A", "1"}, {"B", "x=y"}};
    c.volumes = {{"data", "/data", false}, {"/srv/conf", "/conf", true}, {"", "/e", false}};
    c.ports = {{8080, 80, "tcp", std::nullopt},
               {8443, 443, "tcp", "127.0.0.1"},
               {9000, 80, "tcp", "127.0.0.2"},
               {8080, 80, "tcp", std::nullopt},
               {53, 53, "udp", std::nullopt}};
    c.labels = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    c.restart_policy = "on-failure:5";
    c.network_aliases = {"w1", "w2"};
    c.extra_networks = {"other"};
    c.cap_add = {"NET_ADMIN"};
    c.healthcheck = LaunchHealthcheck{{"CMD-SHELL", "wget -q -O /dev/null http://127.0.0.1/ || exit 1"}, 5, 2, 10, 3};
    c.command = std::vector<std::string>{"sh", "-c", "x"};
    c.network = "backend";
    return c;
}

TEST(CreateBody, MinimalRecordHoldsImageAndRestartPolicyOnly) {
    EXPECT_EQ(api::create_body(minimal()),
              R"({"Image":"img:1","HostConfig":{"RestartPolicy":{"Name":"unless-stopped"}}})");
}

TEST(CreateBody, FullRecordInMemberOrder) {
    EXPECT_EQ(api::create_body(full()),
              R"({"ExposedPorts":{"80/tcp":{},"443/tcp":{},"53/udp":{}},"Env":["A=1","B=x=y"],"Cmd":["sh","-c","x"],)"
              R"("Healthcheck":{"Test":["CMD-SHELL","wget -q -O /dev/null http://127.0.0.1/ || exit 1"],)"
              R"("Interval":5000000000,"Timeout":2000000000,"Retries":3,"StartPeriod":10000000000},"Image":"img:1",)"
              R"("Labels":{"a":"3","b":"2"},"HostConfig":{"Memory":536870912,"PortBindings":{)"
              R"("80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"127.0.0.2","HostPort":"9000"}],)"
              R"("443/tcp":[{"HostIp":"127.0.0.1","HostPort":"8443"}],"53/udp":[{"HostIp":"0.0.0.0","HostPort":"53"}]},)"
              R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":5},"Mounts":[)"
              R"({"Target":"/data","Source":"data","Type":"volume","ReadOnly":false},)"
              R"({"Target":"/conf","Source":"/srv/conf","Type":"bind","ReadOnly":true},)"
              R"({"Target":"/e","Source":"","Type":"volume","ReadOnly":false}],"CapAdd":["NET_ADMIN"]},)"
              R"("NetworkingConfig":{"EndpointsConfig":{"backend":{"Aliases":["w1","w2"]}}}})");
}

TEST(CreateBody, RestartPolicyKeepsRetryCount) {
    struct Case {
        std::string policy;
        std::string sent;
    };
    for (const auto& c : std::vector<Case>{
             {"always", R"({"Name":"always"})"},
             {"on-failure", R"({"Name":"on-failure"})"},
             {"unless-stopped", R"({"Name":"unless-stopped"})"},
             {"on-failure:3", R"({"Name":"on-failure","MaximumRetryCount":3})"},
             {"on-failure:0", R"({"Name":"on-failure","MaximumRetryCount":0})"},
             {"on-failure:x", R"({"Name":"no"})"},
             {"on-failure:", R"({"Name":"no"})"},
             {"no", R"({"Name":"no"})"},
             {"", R"({"Name":"no"})"},
             {"Always", R"({"Name":"no"})"},
         }) {
        auto r = minimal();
        r.restart_policy = c.policy;
        EXPECT_EQ(api::create_body(r),
                  R"({"Image":"img:1","HostConfig":{"RestartPolicy":)" + c.sent + "}}")
            << "policy `" << c.policy << "`";
    }
}

TEST(CreateBody, NetworkModesAndAliases) {
    struct Case {
        std::optional<std::string> network;
        std::vector<std::string> aliases;
        std::string host_extra;  // before RestartPolicy
        std::string tail;        // after HostConfig
    };
    for (const auto& c : std::vector<Case>{
             {"host", {"a", "b"}, R"("NetworkMode":"host",)", ""},
             {"none", {"a"}, R"("NetworkMode":"none",)", ""},
             {"container", {}, R"("NetworkMode":"container",)", ""},
             {"container:db", {"a"}, R"("NetworkMode":"container:db",)", ""},
             {"containers", {"a"}, "", R"(,"NetworkingConfig":{"EndpointsConfig":{"containers":{"Aliases":["a"]}}})"},
             {"backend", {}, "", R"(,"NetworkingConfig":{"EndpointsConfig":{"backend":{}}})"},
             // The engine refuses aliases on its default bridge.
             {"bridge", {"a"}, "", R"(,"NetworkingConfig":{"EndpointsConfig":{"bridge":{}}})"},
             {std::nullopt, {"a"}, "", ""},
         }) {
        auto r = minimal();
        r.network = c.network;
        r.network_aliases = c.aliases;
        EXPECT_EQ(api::create_body(r), R"({"Image":"img:1","HostConfig":{)" + c.host_extra +
                                           R"("RestartPolicy":{"Name":"unless-stopped"}})" + c.tail + "}")
            << "network " << c.network.value_or("(absent)");
    }
}

TEST(CreateBody, RefusesHealthDurationsThatOverflowNanoseconds) {
    auto r = minimal();
    r.healthcheck = LaunchHealthcheck{{"NONE"}, 10'000'000'000ULL, 1, 0, 1};
    EXPECT_THROW(api::create_body(r), kl::Error);
}

TEST(RunArgs, MinimalRecord) {
    EXPECT_EQ(cli::run_args(minimal(), "/t/env", "/t/cid"),
              (std::vector<std::string>{"run", "-d", "--name", "web", "--restart", "unless-stopped", "--cidfile",
                                        "/t/cid", "--", "img:1"}));
}

TEST(RunArgs, FullRecordWithoutEnvironmentValues) {
    auto args = cli::run_args(full(), "/t/env", "/t/cid");
    EXPECT_EQ(args, (std::vector<std::string>{
                        "run", "-d", "--name", "web", "--restart", "on-failure:5", "--cidfile", "/t/cid",
                        "--env-file", "/t/env", "--label", "a=1", "--label", "b=2", "--label", "a=3",
                        "-v", "data:/data", "-v", "/srv/conf:/conf:ro", "-v", ":/e",
                        "-p", "8080:80", "-p", "127.0.0.1:8443:443", "-p", "127.0.0.2:9000:80", "-p", "8080:80",
                        "-p", "53:53/udp", "--network", "backend", "--network-alias", "w1", "--network-alias", "w2",
                        "--cap-add", "NET_ADMIN",
                        "--health-cmd", "wget -q -O /dev/null http://127.0.0.1/ || exit 1",
                        "--health-interval", "5s", "--health-timeout", "2s", "--health-retries", "3",
                        "--health-start-period", "10s", "--", "img:1", "sh", "-c", "x"}));
    for (const auto& a : args) EXPECT_NE(a, "B=x=y");
}

TEST(RunArgs, AliasesOnlyOnUserDefinedNetworks) {
    for (std::string net : {"host", "none", "container", "container:db", "bridge"}) {
        auto r = minimal();
        r.network = net;
        r.network_aliases = {"a"};
        auto args = cli::run_args(r, "/t/env", "");
        EXPECT_EQ(std::count(args.begin(), args.end(), "--network-alias"), 0) << net;
        EXPECT_NE(std::find(args.begin(), args.end(), net), args.end()) << net;
    }
    auto r = minimal();
    r.network_aliases = {"a"};
    auto args = cli::run_args(r, "/t/env", "");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--network-alias"), 0);
}

TEST(RunArgs, CommandPresentButEmptyAddsNothing) {
    auto r = minimal();
    r.command = std::vector<std::string>{};
    EXPECT_EQ(cli::run_args(r, "/t/env", "").back(), "img:1");
}

TEST(PortText, Forms) {
    struct Case {
        PortMapping port;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{8080, 80, "tcp", std::nullopt}, "8080:80"},
             {{8080, 80, "udp", "127.0.0.1"}, "127.0.0.1:8080:80/udp"},
             {{8080, 80, "TCP", std::nullopt}, "8080:80/TCP"},
             {{8080, 80, "", std::nullopt}, "8080:80"},
             {{0, 65535, "sctp", "::1"}, "::1:0:65535/sctp"},
         }) {
        EXPECT_EQ(cli::port_text(c.port), c.text);
    }
}

TEST(HealthArgs, TestForms) {
    struct Case {
        std::vector<std::string> test;
        std::vector<std::string> head;  // the arguments before the timings
        bool timings;
    };
    for (const auto& c : std::vector<Case>{
             {{"CMD-SHELL", "curl -f http://localhost/ || exit 1"},
              {"--health-cmd", "curl -f http://localhost/ || exit 1"},
              true},
             {{"CMD", "pg_isready", "-U", "my user", "it's"},
              {"--health-cmd", "pg_isready -U 'my user' 'it'\\''s'"},
              true},
             {{"NONE"}, {"--no-healthcheck"}, false},
             {{}, {}, true},
             {{""}, {}, true},
         }) {
        auto args = cli::health_args({c.test, 1, 2, 3, 4});
        std::vector<std::string> expected = c.head;
        if (c.timings)
            expected.insert(expected.end(), {"--health-interval", "1s", "--health-timeout", "2s", "--health-retries",
                                             "4", "--health-start-period", "3s"});
        EXPECT_EQ(args, expected);
    }
    EXPECT_THROW(cli::health_args({{"curl", "x"}, 1, 1, 1, 1}), kl::Error);
}

TEST(ShellJoin, RoundTripsThroughAShell) {
    std::vector<std::string> args = {"plain", "two words", "it's", "$HOME", "`id`", "a\"b", "", "semi;colon",
                                     "back\\slash", "new\nline", "*"};
    kl::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "for a in " + cli::shell_join(args) + "; do printf '[%s]' \"$a\"; done"};
    auto r = kl::run_process(spec);
    ASSERT_TRUE(r.success()) << r.err;
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]";
    EXPECT_EQ(r.out, expected);
}

TEST(EnvFile, LinesAndRefusals) {
    EXPECT_EQ(cli::env_file_text({{"A", "1"}, {"B", " spaced = \"quoted\" #hash $X "}, {"A", "2"}, {"E", ""}}),
              "A=1\nB= spaced = \"quoted\" #hash $X \nA=2\nE=\n");
    struct Bad {
        std::string key, value;
    };
    for (const auto& b : std::vector<Bad>{{"", "v"}, {"K=V", "v"}, {"K V", "v"}, {"#K", "v"}, {"K", "line1\nline2"},
                                          {"K", "cr\r"}, {"K", std::string("nul\0x", 5)}}) {
        std::string error = kl::test::error_of([&] { cli::env_file_text({{b.key, b.value}}); });
        EXPECT_NE(error, "<no error>") << "accepted `" << b.key << "`";
        // The refused value is never repeated in the message.
        if (!b.value.empty() && b.value != "v") { EXPECT_EQ(error.find(b.value), std::string::npos); }
    }
}

}  // namespace
}  // namespace kl::docker
