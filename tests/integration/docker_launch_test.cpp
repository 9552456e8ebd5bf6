// Launching, inspecting, diagnosing and removing real containers on the
// private engine through each back-end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::docker_cmd;

// Holds each launch test to the same outcome on two back-ends. A back-end here is a bundle of four
// functions: launching and diagnosing open a runtime under a scoped environment variable that
// steers its choice, while the existence check and the removal call the api or cli functions
// directly. The fixture picks the bundle from the test's parameter; a test then fills a config
// from base(), launches it and compares what Docker reports. Much of that report is read through
// the command line even when the Engine API did the launch, so both are judged by one outside
// view.
struct Backend {
    std::string label;
    std::function<std::string(ContainerLaunchConfig)> launch;
    std::function<bool(const std::string&)> exists;
    std::function<void(const std::string&)> remove;
    // The runtime's diagnosis, read from the container's inspect document
    // through this back-end.
    std::function<ContainerDiagnosis(const std::string&)> diagnose;
};

Backend engine_api() {
    return {"api",
            [](ContainerLaunchConfig c) {
                // Declared before the runtime, so it outlives it: the choice of back-end, the
                // launch and the runtime's destruction all happen with the variable unset.
                kl::test::ScopedEnv engine("KESTROLANE_DOCKER_BIN", std::nullopt);
                auto runtime = open_runtime();
                // Not a quiet fall-back to the command line: this case is the engine's.
                if (runtime->backend() != kl::docker::Backend::engine_api)
                    throw std::logic_error("the runtime did not choose the Engine API");
                return runtime->launch(c);
            },
            [](const std::string& n) { return api::container_exists(n); },
            [](const std::string& n) { api::remove(n); },
            [](const std::string& n) {
                kl::test::ScopedEnv engine("KESTROLANE_DOCKER_BIN", std::nullopt);
                return open_runtime()->diagnose_container(n);
            }};
}
Backend command_line() {
    return {"cli",
            [](ContainerLaunchConfig c) {
                // Naming a program in this variable is what turns the runtime to the command line;
                // the check below throws if it chose otherwise, so a case cannot pass on the wrong
                // back-end.
                kl::test::ScopedEnv command_line("KESTROLANE_DOCKER_BIN", "docker");
                auto runtime = open_runtime();
                // The qualifier matters: kl::docker::Backend is the runtime's own type, while
                // plain Backend in this unnamed namespace is the struct of functions above, which
                // has no command_line member.
                if (runtime->backend() != kl::docker::Backend::command_line)
                    throw std::logic_error("the runtime did not choose the command line");
                return runtime->launch(c);
            },
            [](const std::string& n) { return cli::container_exists(n); },
            [](const std::string& n) { cli::remove(n); },
            [](const std::string& n) {
                kl::test::ScopedEnv command_line("KESTROLANE_DOCKER_BIN", "docker");
                return open_runtime()->diagnose_container(n);
            }};
}

// Joins the messages of an error's chain for failure output: "a" and "b" give "a <- b". The arrow
// is left out while the text is still empty.
std::string chain_of(const kl::Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : " <- ") + m;
    return out;
}

class Launch : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        kl::test::docker_host();  // fails the test when the engine was not started
        // Whatever is not "api" gets the command line, so a third parameter value would need its
        // own branch here.
        backend = GetParam() == "api" ? engine_api() : command_line();
    }

    // The smallest config the tests share: one container, no ports, mounts or networks. Tests add
    // their own fields to the copy they get back.
    ContainerLaunchConfig base(const std::string& name, std::vector<std::string> command) {
        ContainerLaunchConfig c;
        c.name = name;
        c.image = kl::test::test_image();
        // A command that ends must stay ended: RemovingStoppedAndMissingContainers waits for the
        // state "exited", which a restarting container would not keep.
        c.restart_policy = "no";
        c.command = std::move(command);
        return c;
    }

    Backend backend;
    kl::test::EngineLitter litter;
    kl::test::DockerLogCapture logs;
};

TEST_P(Launch, FullRecordEndToEnd) {
    std::string name = litter.container("kl-web");
    std::string net = litter.network("kl-net");
    std::string extra = litter.network("kl-extra");
    std::string vol = litter.volume("kl-vol");
    int port = kl::test::free_port();
    int open_port = kl::test::free_port();
    kl::test::TempDir conf;
    kl::test::write_text(conf / "app.conf", "from the host\n");
    // Quotes, a hash, a dollar, an equals sign and a closing backslash would each be changed by a
    // shell or an env-file reader that took them as syntax. The plain beginning "s3cr3t" is what
    // the log check further down searches for.
    const std::string secret = "s3cr3t 'q' \"dq\" #h $X=y \\";

    // The server runs in the background and the shell waits for it, because a shell runs a trap
    // only once its foreground command ends: during "wait" a TERM is handled at once. One line
    // goes to stdout and one to stderr, so that the log check sees both streams.
    auto c = base(name, {"sh", "-c",
                         "mkdir -p /www && echo kl-ok > /www/index.html && echo persisted > /data/f && "
                         "echo started && echo oops >&2 && trap 'exit 0' TERM; httpd -f -p 8080 -h /www & wait"});
    c.env = {{"SECRET_TOKEN", secret}, {"PLAIN", "1"}};
    // The last value of each entry asks for a read-only mount: true for /conf shows up below as RW
    // false and as ":ro" in the bind text.
    c.volumes = {{vol, "/data", false}, {conf.path().string(), "/conf", true}};
    c.ports = {{static_cast<std::uint16_t>(port), 8080, "tcp", "127.0.0.1"},
               {static_cast<std::uint16_t>(open_port), 8080, "tcp", std::nullopt}};
    c.labels = {{"kl.test", "launch"}, {"kl.backend", GetParam()}};
    c.restart_policy = "on-failure:3";
    c.network = net;
    c.network_aliases = {"webalias", "second"};
    c.extra_networks = {extra};
    c.healthcheck = LaunchHealthcheck{{"CMD-SHELL", "wget -q -O /dev/null http://127.0.0.1:8080/ || exit 1"}, 1, 2, 0, 3};

    // Fatal on failure, since the rest of the test inspects this container.
    ASSERT_EQ(backend.launch(c), name);

    EXPECT_TRUE(backend.exists(name));
    // One character short of the real name. Docker's own name filter matches parts of names, so a
    // check that trusted it would say yes here.
    EXPECT_FALSE(backend.exists(name.substr(0, name.size() - 1)));
    EXPECT_TRUE(cli::container_exists(name));

    // Published on 127.0.0.1, and on every address without one: the Engine
    // API binds that one on 0.0.0.0, the command line leaves the address
    // to Docker.
    EXPECT_EQ(kl::test::http_get(port, "/index.html"), "kl-ok\n");
    EXPECT_EQ(kl::test::http_get(open_port, "/index.html"), "kl-ok\n");
    // Both host ports lead to container port 8080, so Docker files them under one key, as two
    // bindings in the order of c.ports.
    EXPECT_EQ(cli::inspect_format(name, "{{json .HostConfig.PortBindings}}"),
              R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + std::to_string(port) + R"("},{"HostIp":")" +
                  (GetParam() == "api" ? "0.0.0.0" : "") + R"(","HostPort":")" + std::to_string(open_port) + R"("}]})");

    EXPECT_EQ(cli::inspect_format(name, R"({{index .Config.Labels "kl.test"}}/{{index .Config.Labels "kl.backend"}})"),
              "launch/" + GetParam());
    EXPECT_EQ(cli::inspect_format(name, "{{.HostConfig.RestartPolicy.Name}}:{{.HostConfig.RestartPolicy.MaximumRetryCount}}"),
              "on-failure:3");
    // Parsed from JSON before comparing, so the secret's quotes and backslash are back in their
    // raw form. The entries are searched for, not compared as a list, which leaves room for
    // variables the image brings.
    auto env = nlohmann::json::parse(cli::inspect_format(name, "{{json .Config.Env}}"));
    EXPECT_NE(std::find(env.begin(), env.end(), "SECRET_TOKEN=" + secret), env.end()) << env.dump();
    EXPECT_NE(std::find(env.begin(), env.end(), "PLAIN=1"), env.end()) << env.dump();

    auto mounts = nlohmann::json::parse(cli::inspect_format(name, "{{json .Mounts}}"));
    ASSERT_EQ(mounts.size(), 2u) << mounts.dump();
    // Mounts are told apart by type, not by position, so the order Docker lists them in does not
    // matter.
    for (const auto& m : mounts) {
        if (m["Type"] == "volume") {
            EXPECT_EQ(m["Name"], vol);
            EXPECT_EQ(m["Destination"], "/data");
            EXPECT_EQ(m["RW"], true);
        } else {
            EXPECT_EQ(m["Type"], "bind") << m.dump();
            EXPECT_EQ(m["Source"], conf.path().string());
            EXPECT_EQ(m["Destination"], "/conf");
            EXPECT_EQ(m["RW"], false);
        }
    }
    // Both back-ends ask for the command line's "-v" texts, as binds: a
    // mount means one thing whichever back-end made it.
    const auto binds = nlohmann::json::parse(cli::inspect_format(name, "{{json .HostConfig.Binds}}"));
    const auto typed = nlohmann::json::parse(cli::inspect_format(name, "{{json .HostConfig.Mounts}}"));
    std::vector<std::string> bound;
    // Without an array nothing is collected, and the comparison below then fails and prints what
    // Docker gave.
    if (binds.is_array())
        for (const auto& b : binds) bound.push_back(b.get<std::string>());
    std::sort(bound.begin(), bound.end());  // docker's "-v" come in an order of its own
    std::vector<std::string> asked = {vol + ":/data", conf.path().string() + ":/conf:ro"};
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(bound, asked) << binds.dump();
    EXPECT_TRUE(typed.is_null() || typed.empty()) << typed.dump();
    EXPECT_EQ(docker_cmd({"exec", name, "cat", "/conf/app.conf"}).out, "from the host\n");
    EXPECT_FALSE(docker_cmd({"exec", name, "touch", "/conf/x"}).success()) << "read-only";

    // The alias resolves on the primary network; the first alias goes with
    // the further network.
    auto via_alias = docker_cmd({"exec", name, "wget", "-q", "-O", "-", "http://webalias:8080/index.html"});
    EXPECT_EQ(via_alias.out, "kl-ok\n") << via_alias.err;
    auto networks = nlohmann::json::parse(cli::inspect_format(name, "{{json .NetworkSettings.Networks}}"));
    // Must hold before networks[extra] is read: on a non-const JSON object, indexing a missing key
    // inserts a null instead of failing.
    ASSERT_TRUE(networks.contains(net) && networks.contains(extra)) << networks.dump();
    auto extra_aliases = networks[extra]["Aliases"];
    EXPECT_NE(std::find(extra_aliases.begin(), extra_aliases.end(), "webalias"), extra_aliases.end());
    EXPECT_EQ(std::find(extra_aliases.begin(), extra_aliases.end(), "second"), extra_aliases.end());

    // Kept outside the lambda so that the last reading survives the wait: the checks after it
    // judge the same diagnosis that ended the wait, and a timeout prints its health.
    ContainerDiagnosis d;
    EXPECT_TRUE(kl::test::wait_until([&] {
        d = backend.diagnose(name);
        return d.health == "healthy";
    })) << "health stayed " << d.health.value_or("(none)");
    EXPECT_EQ(d.status, "running");
    EXPECT_EQ(d.advice, "Container is healthy");
    EXPECT_FALSE(d.is_problem);
    EXPECT_FALSE(d.started_at.empty());
    EXPECT_FALSE(d.finished_at);

    // The expected text is stdout with its own newline, one more newline as separator, then
    // stderr.
    EXPECT_EQ(cli::container_logs(name, 10), "started\n\noops\n");
    EXPECT_EQ(docker_cmd({"exec", name, "cat", "/data/f"}).out, "persisted\n");

    // No environment value in any log line.
    EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos) << logs.text();
    // Also proves that the capture works: with an empty log, the search for the secret above would
    // pass without showing anything. The launch succeeded, so the pull warning does not stop it.
    EXPECT_NE(logs.text().find("Image pull warning"), std::string::npos) << logs.text();

    backend.remove(name);
    EXPECT_FALSE(backend.exists(name));
    EXPECT_FALSE(cli::container_exists(name));
    EXPECT_NE(logs.text().find("Container removed: " + name), std::string::npos);
}

TEST_P(Launch, FailedStartRemovesTheContainer) {
    std::string name = litter.container("kl-busy");
    // Hold the port, so that publishing it fails once the container starts.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back,
    // and ntohs below turns it into host byte order for the config.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto c = base(name, {"sleep", "300"});
    c.ports = {{ntohs(addr.sin_port), 80, "tcp", "127.0.0.1"}};
    try {
        backend.launch(c);
        // Records the failure without leaving the test, so the socket is still closed and the
        // check after it still runs.
        ADD_FAILURE() << "launched on a port in use";
    } catch (const kl::Error& e) {
        // Docker's refusal of the start, in its words, on both back-ends.
        EXPECT_EQ(e.message().rfind("docker run failed: Error response from daemon: ", 0), 0u) << chain_of(e);
        EXPECT_NE(e.message().find("\nError: failed to start containers: "), std::string::npos) << chain_of(e);
    }
    ::close(fd);
    // Docker refuses the port at start, when the container has already been created, so its
    // absence shows that the failed launch removed it.
    EXPECT_FALSE(backend.exists(name));
}

// A record that names no network starts its container on the engine's
// default one, and the first alias goes with each further network.
TEST_P(Launch, WithoutANetworkTheContainerJoinsItsFurtherNetworksBesideTheDefaultOne) {
    std::string name = litter.container("kl-unnamed");
    std::string extra = litter.network("kl-further");
    auto c = base(name, {"sleep", "300"});
    c.network_aliases = {"first", "second"};
    c.extra_networks = {extra};
    ASSERT_EQ(backend.launch(c), name);
    EXPECT_EQ(cli::inspect_format(name, "{{.HostConfig.NetworkMode}}"), "default");
    // Go templates walk a map in key order, so "bridge" comes before a "kl-" name. The template
    // prints a blank after each name, and the expected text relies on inspect_format dropping the
    // last one.
    EXPECT_EQ(cli::inspect_format(name, "{{range $n, $e := .NetworkSettings.Networks}}{{$n}} {{end}}"),
              "bridge " + extra);
    // In a JSON array such as ["first", ...] the bracket is at position 0, so finding the quoted
    // alias at 1 means it is the first entry.
    EXPECT_EQ(cli::inspect_format(name, "{{json (index .NetworkSettings.Networks \"" + extra + "\").Aliases}}")
                  .find("\"first\""),
              1u);
}

TEST_P(Launch, FailedNetworkConnectionFailsTheLaunch) {
    std::string name = litter.container("kl-nonet");
    // Only a name is made here and no network is created, so connecting to it must fail.
    std::string missing = kl::test::unique_name("kl-missing-net");
    auto c = base(name, {"sleep", "300"});
    c.extra_networks = {missing};
    try {
        backend.launch(c);
        ADD_FAILURE() << "launched although a network is missing";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Failed to connect " + name + " to network " + missing) << chain_of(e);
    }
    EXPECT_FALSE(backend.exists(name));
}

TEST_P(Launch, TakenNameLeavesTheOtherContainerAlone) {
    std::string name = litter.container("kl-taken");
    ASSERT_EQ(backend.launch(base(name, {"sleep", "300"})), name);
    // Kept to show at the end that the same container is still there, not a new one under its
    // name.
    std::string id = cli::inspect_format(name, "{{.Id}}");
    try {
        // A failed launch removes the container it created, but here it created none: a clean-up
        // by name alone would delete the first container.
        backend.launch(base(name, {"sleep", "1"}));
        ADD_FAILURE() << "launched twice under one name";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "docker run failed: Error response from daemon: Conflict. The container name \"/" + name +
                                   "\" is already in use by container \"" + id +
                                   "\". You have to remove (or rename) that container to be able to reuse that "
                                   "name.\n")
            << chain_of(e);
    }
    EXPECT_EQ(cli::inspect_format(name, "{{.Id}} {{.State.Running}}"), id + " true");
}

TEST_P(Launch, MissingImageFailsAfterAPullWarning) {
    std::string name = litter.container("kl-noimage");
    auto c = base(name, {"true"});
    c.image = "kl-test/absent:1";
    try {
        backend.launch(c);
        ADD_FAILURE() << "launched an image that is nowhere";
    } catch (const kl::Error& e) {
        // As `docker create` says it, on both back-ends: the image is looked
        // for in a registry first.
        EXPECT_EQ(e.message().rfind("docker run failed: Unable to find image 'kl-test/absent:1' locally\nError "
                                    "response from daemon: ",
                                    0),
                  0u)
            << chain_of(e);
    }
    // The failed pull is only logged; the error that ends the launch comes from the create step
    // after it.
    EXPECT_NE(logs.text().find("Image pull warning"), std::string::npos);
    EXPECT_FALSE(backend.exists(name));
}

TEST_P(Launch, RemovingStoppedAndMissingContainers) {
    std::string name = litter.container("kl-stopped");
    ASSERT_EQ(backend.launch(base(name, {"true"})), name);
    // Waits for the command to end, so that the removal really meets a stopped container, not one
    // still running.
    ASSERT_TRUE(kl::test::wait_until([&] { return cli::inspect_format(name, "{{.State.Status}}") == "exited"; }));
    backend.remove(name);
    EXPECT_FALSE(backend.exists(name));
    // As "docker rm -f" does, on both back-ends: a name it does not find is
    // passed over.
    EXPECT_NO_THROW(backend.remove(name));
}

TEST_P(Launch, NamesAreComparedExactly) {
    std::string stem = kl::test::unique_name("kl-exact");
    std::string longer = stem + "-1";
    std::string dotted = stem + ".x";
    // ASSERT returns from this lambda only, so after a failed launch the test goes on to its next
    // checks.
    auto keep = [&](const std::string& n) {
        ASSERT_EQ(backend.launch(base(n, {"sleep", "300"})), n);
    };
    // Built before the first launch, so its destructor removes the containers however the test
    // ends, including those names that were never launched. These names come from unique_name and
    // not from litter, hence the separate removal.
    struct Cleanup {
        std::vector<std::string> names;
        ~Cleanup() {
            for (const auto& n : names) docker_cmd({"rm", "-f", "--", n});
        }
    } cleanup{{longer, dotted, stem}};
    keep(longer);
    keep(dotted);
    EXPECT_FALSE(backend.exists(stem));       // only a longer name exists
    // As long as the dotted name, with "y" where that has ".": a name used as an unescaped regular
    // expression would match it.
    EXPECT_FALSE(backend.exists(stem + "y" + "x"));  // "." is not a wildcard
    // Lacks the first character, so it catches a comparison that accepts the end or middle of a
    // name.
    EXPECT_FALSE(backend.exists(stem.substr(1)));
    EXPECT_TRUE(backend.exists(dotted));
    // Launched last, because the first check above needs a time when only longer names exist. The
    // next line then shows that the exact name is found among them.
    keep(stem);
    EXPECT_TRUE(backend.exists(stem));
}

TEST_P(Launch, HealthCheckForms) {
    struct Case {
        std::vector<std::string> test;
        std::optional<std::string> health;
        std::string advice;
    };
    for (const auto& hc : std::vector<Case>{
             {{"CMD", "test", "-d", "/bin"}, "healthy", "Container is healthy"},
             {{"CMD-SHELL", "test -d /nonexistent || exit 1"}, "unhealthy", "Check health check output and logs"},
             {{"NONE"}, std::nullopt, "Container is running"},
         }) {
        std::string name = litter.container("kl-health");
        auto c = base(name, {"sleep", "300"});
        c.healthcheck = LaunchHealthcheck{hc.test, 1, 2, 0, 1};
        ASSERT_EQ(backend.launch(c), name);
        ContainerDiagnosis d;
        // Health alone is not enough to wait for: the "NONE" case expects no health, which a
        // container that is not yet running could also show.
        EXPECT_TRUE(kl::test::wait_until([&] {
            d = backend.diagnose(name);
            return d.health == hc.health && d.status == "running";
        })) << hc.test.front() << ": health " << d.health.value_or("(none)");
        EXPECT_EQ(d.advice, hc.advice) << hc.test.front();
        // An empty optional never equals a string, so the "NONE" case expects no problem, and of
        // the three cases only "unhealthy" expects one.
        EXPECT_EQ(d.is_problem, hc.health == "unhealthy");
    }
}

// The container's environment is the one given, in its order and byte for
// byte, on both back-ends: a first name beginning with a byte order mark
// (which docker drops from the start of an env-file), PATH (which docker
// reads itself) among the others, values of spaces, quotes and other
// scripts, and a value of several lines, which the command line can only
// hand over by name.
TEST_P(Launch, TheEnvironmentArrivesAsGivenAndInOrder) {
    const std::string name = litter.container("kl-env");
    auto c = base(name, kl::test::kIdleCommand);
    // The literal for MID is split before its "e" because a hex escape takes in every hex digit
    // that follows, and "e" is one. The mark before MARKED needs no split, since "M" is no hex
    // digit.
    c.env = {{"\xef\xbb\xbfMARKED", "1"},
             {"ZED", "  spaced  "},
             {"PATH", "/opt/app/bin:/usr/bin:/bin"},
             {"ALPHA", "#h 'q' \"dq\" $HOME `id` \\ a=b"},
             {"MID", "gr\xc3\xb6\xc3\x9f" "e \xe2\x80\xa8 \t"},
             {"EMPTY", ""},
             {"PEM", "-----BEGIN-----\nab\n-----END-----\n"}};
    ASSERT_EQ(backend.launch(c), name);
    // Built from c.env, which the launch received as a copy, so its order is the one given and
    // EMPTY becomes "EMPTY=".
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& [key, value] : c.env) expected.push_back(key + "=" + value);
    // The whole array is compared, so a variable added, lost, moved or changed by a byte fails the
    // test.
    EXPECT_EQ(nlohmann::json::parse(cli::inspect_format(name, "{{json .Config.Env}}")), expected);
}

// The parameter doubles as the test name's suffix, and googletest accepts only letters, digits and
// underscores there, so a new value must keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, Launch, ::testing::Values("api", "cli"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kl::docker
