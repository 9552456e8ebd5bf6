// The preflight's host checks and the datadir guard on the private engine,
// through the Engine API and through the docker command line alike: real
// squatters, their mounts and restart policies, a published port, a missing
// network and a missing image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "deploy/preflight/datadir_guard.hpp"
#include "deploy/preflight/preflight.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "core/waits.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace {

using namespace kl::deploy;
using kl::test::docker_cmd;
using kl::test::EngineLitter;
using kl::test::TempDir;

void must(const std::vector<std::string>& args) {
    auto r = docker_cmd(args);
    ASSERT_TRUE(r.success()) << r.err;
}

ContainerSpec spec_mounting(const std::string& volume) {
    ContainerSpec s;
    s.name = kl::test::unique_name("planned");
    s.image = kl::test::test_image();
    s.volumes = {volume};
    return s;
}

// The two ways to the engine: its API, and the docker command line (a
// runtime that speaks it leaves every host question to docker).
struct Backends {
    std::unique_ptr<kl::docker::Runtime> engine = kl::docker::open_runtime();
    kl::test::FakeDocker command_line;
    Backends() {
        // Whether an image is on the host is the runtime's question on both
        // ways; only the host listings and the pull differ. The command line
        // inspects every container on the engine, and the suite's other
        // tests keep many there: on a busy machine that one `docker inspect`
        // can outlast the program's ten seconds for a question, which is not
        // what these tests are about, so their docker gets a minute.
        command_line.with_backend(kl::docker::Backend::command_line)
            .with_image(kl::test::test_image())
            .with_host_listings([](const std::vector<std::string>& args) {
                return kl::docker::cli::run_docker(args, std::chrono::minutes(1));
            });
    }
};

// Whether the guard refuses the spec, and whom it names: the same through
// both back-ends. A back-end the engine did not answer within the program's
// limit for a question (a busy machine) gives no verdict: both are asked
// again, with runtimes of their own (a runtime asks nothing more once the
// engine failed to answer).
bool unanswered(const kl::Error& e) {
    if (e.payload<kl::docker::NoAnswer>()) return true;
    for (const std::string& m : e.chain())
        if (m == "Timeout error" || m.find("Docker did not answer") != std::string::npos)
            return true;
    return false;
}

std::string refusal(const ContainerSpec& spec, const std::string& uid) {
    std::vector<std::string> texts, causes;
    EXPECT_TRUE(kl::test::wait_until([&] {
        Backends backends;
        texts.clear();
        causes.clear();
        bool answered = true;
        for (kl::docker::Runtime* runtime :
             {backends.engine.get(), static_cast<kl::docker::Runtime*>(&backends.command_line)}) {
            try {
                check_datadir_collision({spec}, false, uid, *runtime);
                texts.emplace_back();
            } catch (const kl::Error& e) {
                texts.push_back(e.message());
                causes.push_back(fmt::format("{}", fmt::join(e.chain(), " | ")));
                answered = answered && !unanswered(e);
            }
        }
        return answered;
    })) << fmt::format("{}", fmt::join(causes, "; "));
    EXPECT_EQ(texts[0], texts[1]) << "the Engine API and the command line disagree: "
                                  << fmt::format("{}", fmt::join(causes, "; "));
    return texts[0];
}

// The host's containers among `names`, as the guard reads them.
std::vector<HostContainer> among(std::vector<HostContainer> host, const std::vector<std::string>& names) {
    std::erase_if(host, [&](const HostContainer& c) { return std::find(names.begin(), names.end(), c.name) == names.end(); });
    return host;
}

TEST(PreflightEngine, DatadirSquatters) {
    kl::test::docker_host();
    EngineLitter litter;
    TempDir tmp;
    const std::string image = kl::test::test_image();
    const std::string running = litter.container("sq-running");
    const std::string stopped = litter.container("sq-on-failure");
    const std::string idle = litter.container("sq-no-policy");
    const std::string ro = litter.container("sq-ro");
    const std::string tmpfs = litter.container("sq-tmpfs");
    const std::string vol_user = litter.container("sq-volume");
    const std::string sibling = litter.container("sq-same-instance");
    const std::string volume = litter.volume("sq-vol");
    const std::string dir = tmp.path().string();

    must({"run", "-d", "--name", running, "-v", dir + "/apps/x:/data", image, "sleep", "600"});
    must({"create", "--name", stopped, "--restart", "on-failure", "-v", dir + "/stopped:/data", image, "sleep", "600"});
    must({"create", "--name", idle, "-v", dir + "/idle:/data", image, "sleep", "600"});
    must({"run", "-d", "--name", ro, "-v", dir + "/ro:/data:ro", image, "sleep", "600"});
    must({"run", "-d", "--name", tmpfs, "--tmpfs", dir + "/tmpfs", image, "sleep", "600"});
    must({"run", "-d", "--name", vol_user, "-v", volume + ":/data", image, "sleep", "600"});
    must({"run", "-d", "--name", sibling, "--label", "qvr.labels/uid=uid-1", "-v", dir + "/shared:/data", image,
          "sleep", "600"});

    const auto names = [](const std::string& text) { return "o container `" + text + "` ("; };
    EXPECT_THAT(refusal(spec_mounting(dir + "/apps/x/db:/var/lib/db"), "uid-1"),
                testing::HasSubstr(names(running) + "rodando agora)"));
    EXPECT_THAT(refusal(spec_mounting(dir + "/stopped/:/d"), "uid-1"),
                testing::HasSubstr(names(stopped) + "parado, mas com restart policy `on-failure`"));
    EXPECT_EQ(refusal(spec_mounting(dir + "/idle:/d"), "uid-1"), "");
    EXPECT_EQ(refusal(spec_mounting(dir + "/ro:/d"), "uid-1"), "");
    EXPECT_EQ(refusal(spec_mounting(dir + "/tmpfs:/d"), "uid-1"), "");
    EXPECT_EQ(refusal(spec_mounting(dir + "/apps/xy:/d"), "uid-1"), "");
    EXPECT_THAT(refusal(spec_mounting(volume + ":/d"), "uid-1"),
                testing::HasSubstr("montar volume nomeado `" + volume + "` — " + names(vol_user)));
    // A bind never matches a volume, even on the volume's own directory.
    const std::string volume_dir =
        docker_cmd({"volume", "inspect", "--format", "{{.Mountpoint}}", volume}).out;
    EXPECT_EQ(refusal(spec_mounting(std::string(kl::trim_unicode_whitespace(volume_dir)) + ":/d"), "uid-1"), "");
    EXPECT_EQ(refusal(spec_mounting(dir + "/" + volume + ":/d"), "uid-1"), "");
    // The instance's own containers share storage by design; another
    // instance's do not.
    EXPECT_EQ(refusal(spec_mounting(dir + "/shared:/d"), "uid-1"), "");
    EXPECT_THAT(refusal(spec_mounting(dir + "/shared:/d"), "uid-2"), testing::HasSubstr(names(sibling)));

    // Both back-ends read every container alike: name, state, uid label,
    // writable mounts in the same order, and the restart policy of a
    // stopped one (a running one's decides nothing, and the Engine API
    // does not ask for it).
    Backends backends;
    ASSERT_EQ(backends.engine->backend(), kl::docker::Backend::engine_api);
    const std::vector<std::string> ours = {running, stopped, idle, ro, tmpfs, vol_user, sibling};
    std::vector<HostContainer> by_api, by_cli;
    ASSERT_TRUE(kl::test::wait_until([&] {
        Backends fresh;
        try {
            by_api = among(inspect_host_containers(*fresh.engine), ours);
            by_cli = among(inspect_host_containers(fresh.command_line), ours);
            return true;
        } catch (const kl::Error& e) {
            if (!unanswered(e)) throw;
            return false;  // asked again, as in refusal()
        }
    }));
    for (HostContainer& c : by_cli)
        if (c.running) c.restart_policy.clear();
    EXPECT_EQ(by_api.size(), ours.size());
    EXPECT_EQ(by_api, by_cli);
    const auto stopped_one = std::find_if(by_api.begin(), by_api.end(), [&](const HostContainer& c) { return c.name == stopped; });
    ASSERT_NE(stopped_one, by_api.end());
    EXPECT_EQ(stopped_one->restart_policy, "on-failure");

    // The preflight reports the same squatter as one finding.
    ContainerSpec planned = spec_mounting(dir + "/apps/x/db:/var/lib/db");
    for (kl::docker::Runtime* runtime : {backends.engine.get(), static_cast<kl::docker::Runtime*>(&backends.command_line)}) {
        std::vector<PreflightFinding> findings;
        run_host_checks(findings, {planned}, "uid-1", {}, *runtime);
        ASSERT_FALSE(findings.empty());
        EXPECT_EQ(findings[0].code, "datadir_collision");
        EXPECT_EQ(findings[0].severity, PreflightSeverity::blocking);
        EXPECT_THAT(findings[0].message, testing::HasSubstr(names(running)));
    }
}

TEST(PreflightEngine, PortsNetworksAndImages) {
    kl::test::docker_host();
    EngineLitter litter;
    const std::string image = kl::test::test_image();
    const std::string squatter = litter.container("port-squatter");
    const int port = kl::test::free_port();
    must({"run", "-d", "--name", squatter, "-p", "127.0.0.1:" + std::to_string(port) + ":80", image, "sleep", "600"});
    const std::string network = litter.network("pf-net");

    ContainerSpec web;
    web.name = kl::test::unique_name("pf-web");
    web.image = image;
    web.ports = {std::to_string(port) + ":80"};
    web.networks = {network, kl::test::unique_name("pf-missing")};
    ContainerSpec absent;
    absent.name = kl::test::unique_name("pf-absent");
    absent.image = "kl-test/absent:1";

    Backends backends;
    for (kl::docker::Runtime* runtime : {backends.engine.get(), static_cast<kl::docker::Runtime*>(&backends.command_line)}) {
        SCOPED_TRACE(runtime == backends.engine.get() ? "Engine API" : "command line");
        web.name = kl::test::unique_name("pf-web");
        std::vector<PreflightFinding> findings;
        run_host_checks(findings, {web, absent}, "uid-1", {}, *runtime);
        std::vector<std::string> codes;
        for (const auto& f : findings) codes.push_back(f.code);
        ASSERT_THAT(codes, testing::ElementsAre("port_in_use", "network_will_be_created", "image_unavailable"));
        EXPECT_THAT(findings[0].message, testing::StartsWith("porta " + std::to_string(port) +
                                                             " já está publicada pelo container `" + squatter + "`"));
        EXPECT_THAT(findings[1].message, testing::StartsWith("network `" + web.networks[1] + "` não existe no host"));
        EXPECT_THAT(findings[2].message, testing::StartsWith("imagem `kl-test/absent:1` não está presente localmente"));
        EXPECT_EQ(findings[2].severity, PreflightSeverity::blocking);

        // The deploy's own container publishing the port is no conflict.
        web.name = squatter;
        findings.clear();
        run_host_checks(findings, {web}, "uid-1", {.offline = true}, *runtime);
        codes.clear();
        for (const auto& f : findings) codes.push_back(f.code);
        EXPECT_THAT(codes, testing::ElementsAre("network_will_be_created", "preflight_check_skipped"));
    }
}

// An engine that answers its ping and then nothing never confirms an image:
// the image on the host is not taken as present, the pull that follows
// cannot be had, and the image is a blocking finding, on both back-ends.
TEST(PreflightEngine, AnImageASilentEngineCannotConfirmIsNeverTakenAsPresent) {
    kl::test::docker_host();
    kl::test::EngineRelay silent;
    silent.answer_only_pings();
    kl::test::ScopedEnv host("DOCKER_HOST", silent.docker_host());
    kl::test::ScopedEnv waits(kl::kTestWaitsVariable, "docker_answer=1000ms");
    ContainerSpec spec;
    spec.name = kl::test::unique_name("pf-silent");
    spec.image = kl::test::test_image();  // on the engine behind the relay
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", engine_api ? std::nullopt : std::optional<std::string>("docker"));
        const std::unique_ptr<kl::docker::Runtime> runtime = kl::docker::open_runtime();
        EXPECT_EQ(runtime->image_presence(spec.image), kl::docker::Presence::unknown);
        std::vector<PreflightFinding> findings;
        run_host_checks(findings, {spec}, "uid-1", {}, *runtime);
        ASSERT_FALSE(findings.empty());
        EXPECT_EQ(findings.back().code, "image_unavailable");
        EXPECT_EQ(findings.back().severity, PreflightSeverity::blocking);
        EXPECT_THAT(findings.back().message,
                    testing::StartsWith("imagem `" + spec.image + "` não está presente localmente, e não foi possível "
                                        "confirmá-la no registry: "));
    }
}

}  // namespace
