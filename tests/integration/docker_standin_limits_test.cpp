// Through the built binary, with a `docker` that takes 40 s to answer
// (named by KESTROLANE_DOCKER_BIN; the runtime's socket answers nothing, so
// the command line is spoken): a deploy's readiness sample, the Traefik
// lookup and doctor-traefik's discovery each end within the runtime's query
// limit (10 s) with the outcome they give when Docker cannot be asked.
//
// The suite is named DoctorTraefik*: ctest runs it under the "traefik"
// resource lock, like every test that could see a proxy-like container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Well inside the stand-in's 200 s and the two minutes after which the test
// stops the program, well past the runtime's 10 s query limit: the rest of a
// deploy fits in the difference even on a busy machine.
constexpr auto kWithinLimit = std::chrono::seconds(90);

// Every root of one host in a temporary directory, and a `docker` that
// sleeps 200 s on the runs whose arguments contain `slow` (every run when
// empty) and hands the others to the private engine; with `after`, only
// once a run whose arguments begin with it has been handed on.
struct SlowDockerHost {
    kl::test::TempDir dir;
    std::map<std::string, std::string> env;

    explicit SlowDockerHost(const std::string& slow, const std::string& after = "") {
        const std::string engine = kl::test::docker_host();
        const std::string mark = (dir / "slow-from-now").string();
        if (after.empty()) kl::test::write_text(mark, "");
        kl::test::write_text(dir / "bin/docker", "#!/bin/sh\n"
                                                 "case \"$*\" in *'" + slow + "'*) if [ -e '" + mark +
                                                     "' ]; then sleep 200; exit 0; fi;; esac\n"
                                                 "case \"$*\" in '" + after + "'*) : > '" + mark + "';; esac\n"
                                                 "DOCKER_HOST='" + engine + "' exec docker \"$@\"\n");
        fs::permissions(dir / "bin/docker", fs::perms::owner_all);
        env = {
            {"KESTROLANE_DOCKER_BIN", (dir / "bin/docker").string()},
            {"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()},
            {"KESTROLANE_HOME", (dir / "home").string()},
            {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
            {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()},
            {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
            {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
        };
    }

    // The program's run and how long it took.
    std::pair<kl::ProcessResult, std::chrono::steady_clock::duration> run(const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        auto r = kl::test::run_kestrolane(args, env);
        return {r, std::chrono::steady_clock::now() - start};
    }
};

TEST(DoctorTraefikSlowDocker, TheDeploysReadinessSampleEndsWithinItsLimit) {
    // The readiness samples read the whole document of the container
    // started: every such inspect after a start is slow.
    SlowDockerHost host("inspect --type container -- ", "start ");
    kl::test::EngineLitter litter;
    const std::string network = litter.network_name("kl-slow");
    const std::string uid = litter.instance("slow-sample");
    kl::test::write_text(host.dir / "templates/slow.yaml",
                         "spec: \"3\"\n"
                         "identity: {slug: slow, name: T, archetype: worker, app_version: '1', family: tools,\n"
                         "           links: {repo: 'https://github.com/me/t'}}\n" +
                             kl::test::idle_worker_template_body(network));
    auto [r, spent] = host.run({"deploy", "--species", "slow", "--instance-uid", uid, "--templates-dir",
                                (host.dir / "templates").string(), "--offline", "--apply"});
    EXPECT_LT(spent, kWithinLimit) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("readiness.L1 [indeterminate] inspect failed / no such container")) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Error: deploy not ready: reached readiness `none`")) << r.err;
}

TEST(DoctorTraefikSlowDocker, TheTraefikLookupEndsWithinItsLimit) {
    // The lookup never fails: without an answer there is no store.
    SlowDockerHost host("");
    auto [r, spent] = host.run({"certs", "sync", "-o", "json"});
    EXPECT_LT(spent, kWithinLimit) << r.out << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["data"], nlohmann::json::parse(R"({"acme_json":null,"itens":[]})"));
}

TEST(DoctorTraefikSlowDocker, DoctorTraefiksDiscoveryEndsWithinItsLimit) {
    SlowDockerHost host("");
    // An empty /opt of its own, so no fallback directory exists.
    kl::ProcessSpec spec;
    spec.argv = {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /opt && exec \"$@\"", "sh",
                 kl::test::kestrolane_binary(), "doctor-traefik", "--dynamic-dir", ""};
    spec.env = host.env;
    spec.env["NO_COLOR"] = "1";
    spec.timeout = std::chrono::seconds(120);
    const auto start = std::chrono::steady_clock::now();
    auto r = kl::run_process(spec);
    r.err = kl::test::without_test_waits_warning(std::move(r.err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinLimit) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Error: No Traefik dynamic dir found.\nTried: discovery via Docker + /opt/traefik/dynamic fallback.\n"
              "Pass --dynamic-dir <path> to override.\n");
}

}  // namespace
