// The harness's own set-up and clean-up, carried out in this process over
// the engine's socket, answer as the docker program answers the same
// command line: the same exit status and the same standard output (ids,
// names, inspected values and documents), and the objects they make are
// the ones docker makes. A form the harness does not carry out itself
// reaches the docker program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "support/docker_engine_support.hpp"
#include "support/engine_setup.hpp"
#include "support/support.hpp"

namespace {

using kl::test::docker_program;
using kl::test::EngineLitter;
using kl::test::test_image;
using Args = std::vector<std::string>;

std::string shown(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Two sets of objects made alike, one by the docker program and one here:
// each named after its side, and each id, time, address and engine path
// made neutral so that the two read alike where they are alike.
struct Twins {
    EngineLitter litter;
    std::string program = kl::test::unique_name("klsetup-program");
    std::string here = kl::test::unique_name("klsetup-here");

    std::string neutral(std::string text, const std::string& side) const {
        std::string::size_type at;
        while ((at = text.find(side)) != std::string::npos) text.replace(at, side.size(), "SIDE");
        RE2::GlobalReplace(&text, R"((sha256:)?[0-9a-f]{64})", "<id>");
        RE2::GlobalReplace(&text, R"(\b[0-9a-f]{12}\b)", "<short-id>");
        RE2::GlobalReplace(&text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))", "<time>");
        RE2::GlobalReplace(&text, R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)", "<ip>");
        RE2::GlobalReplace(&text, R"(\b([0-9a-f]{2}:){5}[0-9a-f]{2}\b)", "<mac>");
        return text;
    }

    // `make(side)` run by the docker program for one side and here for the
    // other: the same exit status and output, once made neutral.
    kl::ProcessResult both(const std::function<Args(const std::string&)>& make) {
        for (const auto& side : {program, here}) {
            litter.also_container(side + "-seed");
            litter.also_container(side + "-app");
            litter.also_container(side + "-made");
        }
        const Args by_program = make(program), by_harness = make(here);
        const auto expected = docker_program(by_program);
        const auto answered = kl::test::engine::answered_in_process(by_harness);
        if (!answered) {
            ADD_FAILURE() << "not carried out here: " << shown(by_harness);
            return expected;
        }
        EXPECT_EQ(answered->exit_code, expected.exit_code) << shown(by_harness) << "\n" << answered->err << "\n" << expected.err;
        EXPECT_EQ(neutral(answered->out, here), neutral(expected.out, program)) << shown(by_harness);
        return *answered;
    }
};

TEST(EngineSetUp, ChangesAnswerAndMakeWhatTheDockerProgramMakes) {
    Twins t;
    const std::string image = test_image();
    for (const auto& side : {t.program, t.here}) {
        t.litter.also_network(side + "-net");
        t.litter.also_instance(side);
    }
    // Networks and volumes, made, made again (refused) and removed.
    t.both([](const std::string& s) { return Args{"network", "create", "--", s + "-net"}; });
    t.both([](const std::string& s) { return Args{"network", "create", s + "-net"}; });
    t.both([](const std::string& s) { return Args{"network", "create", "--internal", "--label", "k=v", s + "-inner"}; });
    t.both([](const std::string& s) { return Args{"network", "rm", s + "-inner"}; });
    t.both([](const std::string& s) { return Args{"network", "rm", "--", s + "-inner"}; });
    t.both([](const std::string& s) { return Args{"volume", "create", "--label", "qvr.labels/uid=" + s, s + "-vol"}; });
    t.both([](const std::string& s) { return Args{"volume", "create", s + "-spare"}; });
    t.both([](const std::string& s) { return Args{"volume", "rm", "-f", "--", s + "-spare"}; });
    t.both([](const std::string& s) { return Args{"volume", "rm", "-f", s + "-spare"}; });
    t.both([](const std::string& s) { return Args{"volume", "rm", s + "-spare"}; });
    // Images: a commit of a seed with its changes, tags, a tag of nothing.
    t.both([&](const std::string& s) { return Args{"create", "--name", s + "-seed", image}; });
    t.both([&](const std::string& s) { return Args{"create", "--name", s + "-seed", image, "true"}; });
    t.both([](const std::string& s) {
        return Args{"commit", "--change", kl::test::kIdleCmdChange, "--change", "LABEL moved=yes", "--change",
                    "ENV FROM_IMAGE=1", s + "-seed", s + "-img:1"};
    });
    t.both([](const std::string& s) { return Args{"tag", s + "-img:1", s + "-img:2"}; });
    t.both([](const std::string& s) { return Args{"tag", s + "-img:1", s + "-img"}; });
    t.both([](const std::string& s) { return Args{"tag", s + "-nothing:1", s + "-img:3"}; });
    t.both([](const std::string& s) { return Args{"rmi", "-f", "--", s + "-img:2"}; });
    t.both([](const std::string& s) { return Args{"rmi", "-f", s + "-img:2"}; });
    t.both([](const std::string& s) { return Args{"rmi", s + "-img"}; });
    // A container with the options the tests give, and what becomes of it.
    t.both([](const std::string& s) {
        return Args{"run", "-d", "--name", s + "-app", "--network", s + "-net", "-v", s + "-vol:/data", "-v",
                    "/tmp:/host:ro", "-e", "SECRET=a=b c", "-e", "PEM=-----BEGIN-----\nab\n", "-l", "rule=Host(`a`)&&x=y",
                    "--label", "qvr.labels/uid=" + s, "-l", "bare", "-p", "127.0.0.1::80", "-p", "53/udp",
                    "--restart", "unless-stopped", "--stop-timeout", "1", "--hostname", "main", "--tmpfs", "/www",
                    s + "-img:1"};
    });
    t.both([&](const std::string& s) { return Args{"run", "-d", "--name", s + "-app", image, "true"}; });
    t.both([&](const std::string& s) {
        return Args{"create", "--name", s + "-made", "--network", s + "-nowhere", "--health-cmd", "test -f /tmp/up",
                    "--health-interval", "1m30s", "--health-retries", "3", "--health-timeout", "500ms", image, "true"};
    });
    t.both([](const std::string& s) { return Args{"start", s + "-made"}; });
    t.both([](const std::string& s) { return Args{"start", s + "-app", s + "-absent"}; });
    t.both([&](const std::string& s) {
        return Args{"run", "--rm", "-v", s + "-vol:/data", image, "sh", "-c", "echo kept > /data/f; echo said; echo grumbled >&2; exit 3"};
    });
    t.both([&](const std::string& s) { return Args{"run", "--rm", "-v", s + "-vol:/data", image, "cat", "/data/f"}; });
    t.both([](const std::string& s) { return Args{"exec", s + "-app", "cat", "/data/f"}; });
    t.both([](const std::string& s) { return Args{"exec", s + "-app", "sh", "-c", "echo out; echo err >&2; exit 4"}; });
    t.both([](const std::string& s) { return Args{"exec", s + "-made", "true"}; });
    t.both([](const std::string& s) { return Args{"pause", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"unpause", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"stop", "-t", "0", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"kill", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"restart", "-t", "0", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"rename", s + "-seed", s + "-seed2"}; });
    t.both([](const std::string& s) { return Args{"rename", s + "-seed", s + "-seed3"}; });
    t.both([](const std::string& s) { return Args{"rm", s + "-seed2"}; });
    t.both([](const std::string& s) { return Args{"rm", s + "-app"}; });
    t.both([](const std::string& s) { return Args{"rm", "-f", "-v", "--", s + "-absent"}; });

    // What was made is what docker makes: the container, its image, its
    // network and its volume, each read whole.
    for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
             {"container", "-app"}, {"container", "-made"}, {"image", "-img:1"}, {"network", "-net"}, {"volume", "-vol"}}) {
        auto read = [&](const std::string& side) {
            auto doc = nlohmann::json::parse(docker_program({kind, "inspect", side + name}).out, nullptr, false);
            if (!doc.is_array() || doc.empty()) return std::string("<none>");
            // What the engine gives each object of its own: its place in the
            // network, its process, its moments, the size of its state.
            for (const char* own : {"NetworkSettings", "State", "Containers", "Id", "Created", "Metadata"}) doc[0].erase(own);
            // The docker program gives its binds and its variables in no fixed order.
            for (const auto& [section, field] : {std::pair{"HostConfig", "Binds"}, std::pair{"Config", "Env"}}) {
                if (doc[0].contains(section) && doc[0][section][field].is_array()) {
                    auto& list = doc[0][section][field];
                    std::sort(list.begin(), list.end());
                }
            }
            if (doc[0].contains("Mounts") && doc[0]["Mounts"].is_array()) {
                auto& mounts = doc[0]["Mounts"];
                std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a["Destination"] < b["Destination"]; });
            }
            return t.neutral(doc[0].dump(2), side);
        };
        EXPECT_EQ(read(t.here), read(t.program)) << kind << name;
    }

    // And it goes.
    t.both([](const std::string& s) { return Args{"rm", "-f", "-v", s + "-app", s + "-made"}; });
    t.both([](const std::string& s) { return Args{"rmi", "-f", s + "-img:1"}; });
    t.both([](const std::string& s) { return Args{"network", "rm", s + "-net"}; });
    t.both([](const std::string& s) { return Args{"volume", "rm", s + "-vol"}; });
}

// Readings of one set of objects, by the docker program and here: word for word.
TEST(EngineSetUp, ReadingsAnswerAsTheDockerProgramWordForWord) {
    EngineLitter litter;
    const std::string uid = kl::test::unique_name("klsetup-read");
    litter.also_instance(uid);
    const std::string net = litter.network("klsetup-net");
    const std::string app = litter.container("klsetup-app"), other = litter.container("klsetup-other");
    const std::string volume = litter.volume("klsetup-vol");
    const std::string image = litter.image("klsetup-img");
    ASSERT_TRUE(docker_program({"run", "-d", "--name", app, "--network", net, "-v", volume + ":/data", "-e", "A=b c",
                                "-e", "HTML=<a&b>", "-l", "rule=Host(`a`)&&x=y", "-l", "qvr.labels/uid=" + uid, "-p",
                                "127.0.0.1::80", "--restart", "unless-stopped", "--stop-timeout", "1", test_image(),
                                "sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"})
                    .success());
    ASSERT_TRUE(docker_program({"create", "--name", other, "-l", "qvr.labels/uid=" + uid, test_image(), "true"}).success());
    ASSERT_TRUE(docker_program({"commit", "--change", "LABEL flavour=plain", other, image}).success());
    ASSERT_TRUE(docker_program({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-10"}).success());
    ASSERT_TRUE(docker_program({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-9"}).success());

    const std::string missing = kl::test::unique_name("klsetup-absent");
    const std::vector<Args> readings = {
        {"inspect", app},
        {"inspect", app, other},
        {"inspect", app, missing},
        {"inspect", missing},
        {"container", "inspect", app},
        {"container", "inspect", missing},
        {"image", "inspect", image},
        {"network", "inspect", net},
        {"network", "inspect", missing},
        {"volume", "inspect", volume},
        {"volume", "inspect", missing},
        {"inspect", volume},
        {"inspect", net},
        {"inspect", "--format", "{{.State.Running}}", app},
        {"inspect", "-f", "{{.State.Running}}", missing},
        {"inspect", "--format={{.Id}} {{.State.Status}} {{.RestartCount}}", app},
        {"inspect", "-f", "{{json .Config.Env}}", app},
        {"inspect", "-f", "{{json .Config.Labels}}", app},
        {"inspect", "-f", "{{json .HostConfig.PortBindings}}", app},
        {"inspect", "-f", "{{index .Config.Labels \"rule\"}}", app},
        {"inspect", "-f", "{{(index (index .HostConfig.PortBindings \"80/tcp\") 0).HostIp}}", app},
        {"inspect", "-f", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}};{{end}}{{.State.Running}}", app},
        {"inspect", "-f", "{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Destination}}:{{.RW}} {{end}}", app},
        {"inspect", "-f", "{{len .Mounts}} {{.HostConfig.RestartPolicy.Name}} {{.Config.StopTimeout}}", app},
        {"inspect", "-f", "{{range .Config.Env}}{{if eq . \"A=b c\"}}found{{else}}-{{end}}{{end}}", app},
        {"inspect", "-f", "{{range .Config.Cmd}}{{println .}}{{end}}", app},
        {"inspect", "-f", "{{.Config.Image}}|{{json .Args}}|{{$.Name}}", app},
        {"inspect", "-f", "{{.Mountpoint}}", volume},
        {"volume", "inspect", "--format", "{{.Name}} {{json .Labels}}", volume},
        {"image", "inspect", "-f", "{{index .Config.Labels \"flavour\"}} {{.Id}}", image},
        {"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Subnet}}{{end}} {{.Id}}", net},
        {"ps", "-aq", "--filter", "label=qvr.labels/uid=" + uid},
        {"ps", "-a", "--filter", "label=qvr.labels/uid=" + uid, "--format", "{{.Names}}"},
        {"ps", "-a", "--no-trunc", "--filter", "name=^/" + app + "$", "--format", "{{.ID}}"},
        {"container", "ls", "-q", "--filter", "label=qvr.labels/uid=" + uid},
        {"volume", "ls", "-q", "--filter", "label=qvr.labels/uid=" + uid},
        {"volume", "ls", "--filter", "name=" + uid, "--format", "{{.Name}}"},
        {"network", "ls", "-q", "--filter", "name=" + net},
    };
    for (const auto& args : readings) {
        const auto expected = docker_program(args);
        const auto answered = kl::test::engine::answered_in_process(args);
        ASSERT_TRUE(answered.has_value()) << "not carried out here: " << shown(args);
        EXPECT_EQ(answered->exit_code, expected.exit_code) << shown(args) << "\n" << expected.err;
        EXPECT_EQ(answered->out, expected.out) << shown(args);
    }

    // Where docker could print a value otherwise than its JSON reads (a map
    // or a struct as Go prints it, a field the engine did not send), the
    // docker program is asked, and docker_cmd gives its answer.
    const std::vector<Args> left = {
        {"inspect", "-f", "{{.Config.Labels}}", app},
        {"inspect", "-f", "{{json .NetworkSettings.Networks}}", app},
        {"inspect", "-f", "{{.State.Health.Status}}", app},
        {"inspect", "--size", app},
        {"ps", "--filter", "label=qvr.labels/uid=" + uid},
        {"version", "--format", "{{.Server.Version}}"},
        {"network", "connect", net, other},
    };
    for (const auto& args : left) {
        EXPECT_FALSE(kl::test::engine::answered_in_process(args).has_value()) << shown(args);
        const auto expected = docker_program(args);
        const auto through = kl::test::docker_cmd(args);
        EXPECT_EQ(through.exit_code, expected.exit_code) << shown(args);
        // A table's ages and a connection made twice read otherwise at each asking.
        if (args[0] == "inspect") {
            EXPECT_EQ(through.out, expected.out) << shown(args);
        }
    }
}

// An engine the harness cannot reach itself is the docker program's to
// report, in its own words.
TEST(EngineSetUp, AnEngineOutOfReachIsTheDockerProgramsToReport) {
    kl::test::TempDir dir;
    const std::string dead = "unix://" + (dir / "no-engine.sock").string();
    for (const auto& args : std::vector<Args>{{"-H", dead, "rm", "-f", "x1"}, {"-H", dead, "inspect", "x1"}}) {
        EXPECT_FALSE(kl::test::engine::answered_in_process(args).has_value()) << shown(args);
        const auto r = kl::test::docker_cmd(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Cannot connect to the Docker daemon"), std::string::npos) << r.err;
    }
    kl::test::ScopedEnv elsewhere("DOCKER_HOST", dead);
    EXPECT_FALSE(kl::test::engine::answered_in_process({"rm", "-f", "x1"}).has_value());
}

}  // namespace
