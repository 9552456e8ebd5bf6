// The create request a launch record is read into, and what each back-end
// sends for it: the Engine API create body and the docker create command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

// The smallest record the tests build on: a case sets a field or two on a copy and compares the
// whole create body. The literals spell out this image and restart policy, so a field added here
// would break comparisons in tests that have nothing to do with it.
ContainerLaunchConfig minimal() {
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    c.restart_policy = "unless-stopped";
    return c;
}

// A record with most fields set, its values picked to hit the cases where the request differs from
// the record: a repeated port, a repeated label, an unnamed volume and a second network. The
// field-by-field and whole-body tests both spell out its results, so a change here has to be
// carried into both.
ContainerLaunchConfig full() {
    ContainerLaunchConfig c = minimal();
    c.memory_limit = 536870912;
    c.env = {{"A", "1"}, {"B", "x=y"}};
    // A named volume, a read-only host path and a volume without a source. They become
    // "data:/data", "/srv/conf:/conf:ro" and the bare target "/e".
    c.volumes = {{"data", "/data", false}, {"/srv/conf", "/conf", true}, {"", "/e", false}};
    // The fourth entry repeats the first and must vanish. The third shares container port 80 with
    // the first but differs in address and host port, so it stays: "80/tcp" ends up with two
    // bindings, 8080 and 9000.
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
    // After the test come interval, timeout, start period and retries, in that order: 5 s, 2 s, 10
    // s and 3 tries. Both outputs put the retries before the start period, so the last two numbers
    // are easily swapped when read against them.
    c.healthcheck = LaunchHealthcheck{{"CMD-SHELL", "wget -q -O /dev/null http://127.0.0.1/ || exit 1"}, 5, 2, 10, 3};
    c.command = std::vector<std::string>{"sh", "-c", "x"};
    c.network = "backend";
    return c;
}

// The body is made straight from the record, while the command line goes through create_request
// first. Running one record through both helpers checks the two paths against each other.
std::string body_of(const ContainerLaunchConfig& c) { return api::launch_create_body(c); }
std::vector<std::string> args_of(const ContainerLaunchConfig& c) { return cli::create_args(create_request(c)); }

// Whole-output comparisons show that unset fields leave no empty member or flag behind. The name
// appears as a flag on the command line but has no place in the body.
TEST(LaunchRequest, MinimalRecordHoldsImageAndRestartPolicyOnly) {
    EXPECT_EQ(body_of(minimal()), R"({"Image":"img:1","HostConfig":{"RestartPolicy":{"Name":"unless-stopped"}}})");
    EXPECT_EQ(args_of(minimal()),
              (std::vector<std::string>{"create", "--name", "web", "--restart", "unless-stopped", "img:1"}));
}

TEST(LaunchRequest, FullRecordFieldByField) {
    const ContainerCreate r = create_request(full());
    EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
    EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));  // the later value wins
    EXPECT_EQ(r.volumes, (std::vector<std::string>{"data:/data", "/srv/conf:/conf:ro", "/e"}));
    // A repeated binding is published once.
    EXPECT_EQ(r.ports, (std::vector<std::string>{"8080:80", "127.0.0.1:8443:443", "127.0.0.2:9000:80", "53:53/udp"}));
    EXPECT_EQ(r.restart_policy, "on-failure:5");
    EXPECT_EQ(r.networks, (std::vector<std::string>{"backend", "other"}));
    // The record's own network takes the whole alias list; a further network takes the first alias
    // alone, so "other" gets "w1" and not "w2".
    EXPECT_EQ(r.network_aliases,
              (std::map<std::string, std::vector<std::string>>{{"backend", {"w1", "w2"}}, {"other", {"w1"}}}));
    EXPECT_EQ(r.cap_add, (std::vector<std::string>{"NET_ADMIN"}));
    // The text after CMD-SHELL stays one argument, its spaces and "||" untouched, because it is
    // already a shell command. Times carry a seconds suffix, while the retry count is a bare
    // number.
    EXPECT_EQ(r.health_flags, (std::vector<std::string>{"--health-cmd", "wget -q -O /dev/null http://127.0.0.1/ || exit 1",
                                                        "--health-interval", "5s", "--health-timeout", "2s",
                                                        "--health-retries", "3", "--health-start-period", "10s"}));
    EXPECT_EQ(r.command, (std::vector<std::string>{"sh", "-c", "x"}));
    EXPECT_EQ(r.memory_limit, 536870912);
    // "backend" is an ordinary network name, so it goes into the networks list and the mode stays
    // unset.
    EXPECT_FALSE(r.network_mode);

    // The memory limit reaches the engine only through the Engine API.
    const std::string body = body_of(full());
    EXPECT_NE(body.find(R"("Memory":536870912)"), std::string::npos) << body;
    // The record's seconds are sent as nanoseconds: 5 becomes 5000000000 and the start period of
    // 10 becomes 10000000000. The retry count is not scaled.
    EXPECT_NE(body.find(R"("Healthcheck":{"Test":["CMD-SHELL","wget -q -O /dev/null http://127.0.0.1/ || exit 1"],)"
                        R"("Interval":5000000000,"Timeout":2000000000,"Retries":3,"StartPeriod":10000000000})"),
              std::string::npos)
        << body;
    const auto args = args_of(full());
    for (const auto& a : args) {
        // An environment entry must not stand as an argument of its own. The memory limit is
        // looked for inside every argument, so a form such as "--memory=536870912" would be caught
        // too.
        EXPECT_NE(a, "B=x=y");
        EXPECT_EQ(a.find("536870912"), std::string::npos);
    }
}

// The Engine API's create body of a whole record, member by member in its
// order: ports named "<container port>/<protocol>" and bound on 0.0.0.0
// without an address, mounts as the command line's "-v" texts (an
// anonymous volume typed, having none), the environment and the labels as the
// record lists them, the network as the single endpoint.
TEST(LaunchRequest, FullRecordBodyMemberByMember) {
    // The text is compared whole, so the order of members counts as well as their values. The
    // capability gains its "CAP_" prefix here, though the request keeps "NET_ADMIN", and the
    // further network "other" does not appear among the endpoints.
    EXPECT_EQ(body_of(full()),
              R"({"ExposedPorts":{"80/tcp":{},"443/tcp":{},"53/udp":{}},)"
              R"("Env":["A=1","B=x=y"],)"
              R"("Cmd":["sh","-c","x"],)"
              R"("Healthcheck":{"Test":["CMD-SHELL","wget -q -O /dev/null http://127.0.0.1/ || exit 1"],)"
              R"("Interval":5000000000,"Timeout":2000000000,"Retries":3,"StartPeriod":10000000000},)"
              R"("Image":"img:1",)"
              R"("Labels":{"a":"3","b":"2"},)"
              R"("HostConfig":{"Memory":536870912,)"
              R"("PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"127.0.0.2","HostPort":"9000"}],)"
              R"("443/tcp":[{"HostIp":"127.0.0.1","HostPort":"8443"}],"53/udp":[{"HostIp":"0.0.0.0","HostPort":"53"}]},)"
              R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":5},)"
              R"("Binds":["data:/data","/srv/conf:/conf:ro"],)"
              R"("Mounts":[{"Target":"/e","Type":"volume","ReadOnly":false}],)"
              R"("CapAdd":["CAP_NET_ADMIN"]},)"
              R"("NetworkingConfig":{"EndpointsConfig":{"backend":{"Aliases":["w1","w2"]}}}})");

    // The environment in the record's order, a repeated key included; the
    // health check's test as the record holds it; an empty command stays;
    // a port without a protocol is tcp, as docker reads "-p 8080:80/".
    auto r = minimal();
    r.env = {{"Z", "1"}, {"A", "2"}, {"Z", "3"}};
    // Zero timings are sent as zeros, not left out. The CMD form stays a list of words here, so
    // "my user" needs no quoting, unlike in the single string the command line takes.
    r.healthcheck = LaunchHealthcheck{{"CMD", "pg_isready", "-U", "my user"}, 0, 0, 0, 0};
    // An optional that holds an empty list differs from an unset one: this gives "Cmd":[], while
    // the minimal record has no Cmd member at all.
    r.command = std::vector<std::string>{};
    r.nano_cpus = 1500000000;
    // The IPv6 address is sent without brackets, and host port 0 is sent as "0" instead of being
    // dropped.
    r.ports = {{0, 53, "udp", "::1"}, {8080, 80, "", std::nullopt}};
    EXPECT_EQ(body_of(r), R"({"ExposedPorts":{"53/udp":{},"80/tcp":{}},"Env":["Z=1","A=2","Z=3"],"Cmd":[],)"
                          R"("Healthcheck":{"Test":["CMD","pg_isready","-U","my user"],"Interval":0,"Timeout":0,)"
                          R"("Retries":0,"StartPeriod":0},"Image":"img:1",)"
                          R"("HostConfig":{"NanoCpus":1500000000,"PortBindings":{"53/udp":[{"HostIp":"::1","HostPort":"0"}],)"
                          R"("80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]},)"
                          R"("RestartPolicy":{"Name":"unless-stopped"}}})");
}

TEST(LaunchRequest, RestartPolicyKeepsRetryCount) {
    struct Case {
        std::string policy;
        std::string sent;
    };
    // A count of 0 is kept, so "on-failure:0" differs from plain "on-failure". A count that is
    // missing or not a number turns the whole policy into "no", as does an unknown or empty name.
    // Names are matched by case, so "Always" is unknown.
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
        EXPECT_EQ(body_of(r), R"({"Image":"img:1","HostConfig":{"RestartPolicy":)" + c.sent + "}}")
            << "policy `" << c.policy << "`";
    }
}

TEST(LaunchRequest, NetworkModesAndAliases) {
    struct Case {
        std::optional<std::string> network;
        std::vector<std::string> aliases;
        std::string mode;  // HostConfig's members before RestartPolicy
        std::string tail;  // after HostConfig
    };
    // The modes go into HostConfig and drop their aliases, and no endpoint is written for them.
    // "containers" guards the matching: only the exact word "container" or the prefix "container:"
    // makes a mode, so a network whose name merely starts that way remains a network.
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
        EXPECT_EQ(body_of(r), R"({"Image":"img:1","HostConfig":{)" + c.mode +
                                  R"("RestartPolicy":{"Name":"unless-stopped"}})" + c.tail + "}")
            << "network " << c.network.value_or("(absent)");
        const auto args = args_of(r);
        // One flag is expected per alias. A count of 1 is enough because the cases whose tail
        // holds aliases have a single one; a named network with two aliases would need another
        // count here.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--network-alias"), c.tail.find("Aliases") != std::string::npos ? 1 : 0)
            << c.network.value_or("(absent)");
        if (c.network) {
            EXPECT_NE(std::find(args.begin(), args.end(), *c.network), args.end()) << *c.network;
        }
    }
}

// With a further network but none named, "bridge" is put first in the list. It takes no aliases
// and so has no entry in the alias map, not even an empty one, while "x" still gets the first
// alias.
TEST(LaunchRequest, FurtherNetworksStartFromTheDefaultOneWhenNoneIsNamed) {
    auto r = minimal();
    r.network_aliases = {"a", "b"};
    r.extra_networks = {"x"};
    const auto request = create_request(r);
    EXPECT_EQ(request.networks, (std::vector<std::string>{"bridge", "x"}));
    EXPECT_EQ(request.network_aliases, (std::map<std::string, std::vector<std::string>>{{"x", {"a"}}}));

    // A further network that takes no aliases (the engine's default bridge)
    // is joined without one.
    r.network = "backend";
    r.extra_networks = {"bridge", "x"};
    const auto further = create_request(r);
    EXPECT_EQ(further.networks, (std::vector<std::string>{"backend", "bridge", "x"}));
    EXPECT_EQ(further.network_aliases,
              (std::map<std::string, std::vector<std::string>>{{"backend", {"a", "b"}}, {"x", {"a"}}}));
}

TEST(LaunchRequest, RefusesHealthChecksItCannotExpress) {
    auto r = minimal();
    // Ten billion seconds are 10^19 nanoseconds, more than a signed 64-bit integer holds (about
    // 9.2 * 10^18), though an unsigned one would still take it. The interval has to be refused,
    // not wrapped round.
    r.healthcheck = LaunchHealthcheck{{"CMD-SHELL", "true"}, 10'000'000'000ULL, 1, 0, 1};
    EXPECT_THROW(body_of(r), kl::Error);
    // The first word must name the kind of test, and "curl" is none of them. The refusal already
    // comes from create_request, before either back-end's output is built.
    r.healthcheck = LaunchHealthcheck{{"curl", "x"}, 1, 1, 1, 1};
    EXPECT_THROW(create_request(r), kl::Error);
}

// A port's host address is an IP literal or empty (every address, as
// `docker run -p :8080:80` reads it): the engine would
// publish on every address for what it cannot read, so the create body, and
// the check a caller runs before it changes what runs, refuse it in the
// command line's words.
TEST(LaunchRequest, AHostAddressThatIsNoIpLiteralIsRefused) {
    struct Case {
        std::string bind;
        bool taken;
    };
    // The refused forms are close to valid ones: a part above 255, a leading zero, brackets, a
    // zone suffix and a trailing space.
    for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"0.0.0.0", true},
                                           {"::1", true},
                                           {"fd00::5", true},
                                           {"myhost", false},
                                           {"10.0.0.300", false},
                                           {"010.0.0.1", false},
                                           {"[::1]", false},
                                           {"fe80::1%eth0", false},
                                           {"", true},
                                           {"127.0.0.1 ", false}}) {
        SCOPED_TRACE(c.bind);
        auto r = minimal();
        r.ports = {{8080, 80, "tcp", c.bind}};
        // The two checks part on the empty string: it is no literal, yet a port may carry it to
        // mean every address.
        EXPECT_EQ(is_ip_literal(c.bind), c.taken && !c.bind.empty());
        if (c.taken) {
            EXPECT_NO_THROW(body_of(r));
        } else {
            EXPECT_EQ(kl::test::error_of([&] { body_of(r); }), "invalid IP address: " + c.bind);
        }
    }
}

// The same rule over a port as text, "[ip:][host]:container[/protocol]", as
// a request built from a record's texts carries it; the forms without an
// address are left to Docker.
TEST(LaunchRequest, APortTextsAddressThatIsNoIpLiteralIsRefused) {
    // None of these addresses holds a colon, so the expected message can cut the text at the first
    // one. In "myhost::80/udp" the host port is empty, and the address is still checked.
    for (const std::string port : {"myhost:8080:80", "myhost::80/udp", "10.0.0.300:1:1"}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(kl::test::error_of([&] { kl::docker::require_port_address(port); }),
                  "invalid IP address: " + port.substr(0, port.find(':')));
    }
    // The last text has an IPv6 address with colons of its own: "::1", then host port 8080 and
    // container port 80.
    for (const std::string port : {"127.0.0.1:8080:80/udp", "8080:80", ":8080:80", "80", "80/tcp", "::1:8080:80"}) {
        SCOPED_TRACE(port);
        EXPECT_NO_THROW(kl::docker::require_port_address(port));
    }
}

// Words of a command would follow the image, so the image being the last argument shows that
// nothing was added. The body differs here, as it keeps the empty list.
TEST(LaunchRequest, CommandPresentButEmptyAddsNothing) {
    auto r = minimal();
    r.command = std::vector<std::string>{};
    EXPECT_EQ(args_of(r).back(), "img:1");
}

TEST(PortText, Forms) {
    struct Case {
        PortMapping port;
        std::string text;
    };
    // The protocol is left out only when it is empty or exactly "tcp"; "TCP" is written as given.
    // A missing address leaves no leading colon.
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
    // The CLI takes the check as one string, so the words of a CMD test are quoted for a shell and
    // joined, "it's" becoming 'it'\''s'. NONE switches the check off and drops the timings. An
    // empty test, or a single empty word, gives no command but keeps the timings.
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
        // Four different numbers make a swap visible: interval 1, timeout 2, start period 3 and
        // retries 4, which come out as "1s", "2s", "4" and "3s".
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
    // A real shell reads the joined text back and prints each word in brackets. A word that was
    // split, expanded or lost changes the brackets: "two words" must give one pair, and the empty
    // argument must still give "[]".
    spec.argv = {"/bin/sh", "-c", "for a in " + cli::shell_join(args) + "; do printf '[%s]' \"$a\"; done"};
    auto r = kl::run_process(spec);
    ASSERT_TRUE(r.success()) << r.err;
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]";
    EXPECT_EQ(r.out, expected);
}

TEST(EnvFile, LinesAndRefusals) {
    // Pairs are written in the order given, with the repeated name kept. Values go out as they
    // are, since Docker takes quotes, "#" and "$" in an env file's value literally; adding quotes
    // would make them part of the value.
    EXPECT_EQ(cli::env_file_text({{"A", "1"}, {"B", " spaced = \"quoted\" #hash $X "}, {"A", "2"}, {"E", ""}}),
              "A=1\nB= spaced = \"quoted\" #hash $X \nA=2\nE=\n");
    // Docker reads a line of 64 KiB less one, and no longer.
    const std::string longest(64 * 1024 - 3, 'x');
    // "K=" and 65,533 characters make a line of 65,535, the longest accepted. The refused case
    // with one more "y" reaches 65,536.
    EXPECT_EQ(cli::env_file_text({{"K", longest}}), "K=" + longest + "\n");
    struct Bad {
        std::string key, value;
    };
    // A line break in a value would start another entry, and a leading "#" would make the line a
    // comment. The NUL case passes its length of 5, as the string would otherwise end at the NUL
    // and be accepted as "nul".
    for (const auto& b : std::vector<Bad>{{"", "v"}, {"K=V", "v"}, {"K V", "v"}, {"#K", "v"}, {"K", "line1\nline2"},
                                          {"K", "cr\r"}, {"K", std::string("nul\0x", 5)}, {"K", longest + "y"},
                                          {"K\x1b[2J V", "v"}, {"K\x1b[2J", "a\nb"}}) {
        std::string error = kl::test::error_of([&] { cli::env_file_text({{b.key, b.value}}); });
        // error_of gives "<no error>" when nothing was thrown. The value "v" is left out of the
        // check that follows, because a single letter can occur in the message's own words.
        EXPECT_NE(error, "<no error>") << "accepted `" << b.key << "`";
        // The refused value is never repeated in the message, and the name
        // is shown with its terminal controls escaped.
        if (!b.value.empty() && b.value != "v") { EXPECT_EQ(error.find(b.value), std::string::npos); }
        EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace kl::docker
