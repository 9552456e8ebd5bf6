// `snapshot -o json` on a busy engine (DOCKER_HOST, a unix socket): 500
// saved manifests whose containers carry no kl_managed=true label, beside
// 500 containers of someone else's. The command reads its instances from the
// one listing of every container, so it may send at most 3 Engine API
// requests, and take at most as long as `docker ps -a --format` listing the
// same engine. The containers are created, never started: the same listing,
// without 1000 running processes. Everything made is removed at the end.
//
// Requests: one run through a relay that counts what passes to the engine.
// Times: medians of interleaved rounds with the engine's own socket, the
// command and the reference alternating first. The exit status is 1 when a
// budget is exceeded.
//
//   scripts/with-test-engine taskset -c 4,5 build/bin/bench_snapshot [rounds]   (default 7)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_run.hpp"
#include "program_path.hpp"
#include "relayed_runs.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kSnapshotInstances = 500;
constexpr int kOtherContainers = 500;
constexpr long kRequestBudget = 3;
constexpr double kTimeBudget = 1.0;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    kl::bench::EngineRun bench("bench_snapshot");
    if (!bench.engine_set()) return 1;
    const std::string host = std::getenv("DOCKER_HOST");
    if (host.rfind("unix://", 0) != 0) {
        std::fprintf(stderr, "bench_snapshot: DOCKER_HOST must name the engine's unix socket\n");
        return 1;
    }
    int status = 0;
    try {
        for (int i = 0; i < kSnapshotInstances; ++i) {
            bench.sleeper(i, false);
            bench.save_manifest(i);
        }
        for (int i = 0; i < kOtherContainers; ++i) bench.sleeper(kSnapshotInstances + i, false);

        const auto env_for = [&](const std::string& docker_host) {
            return std::map<std::string, std::string>{
                {"KESTROLANE_HOME", bench.home().string()}, {"DOCKER_HOST", docker_host}, {"NO_COLOR", "1"}};
        };
        const std::vector<std::string> snapshot_cmd{kl::bench::program(), "snapshot", "-o", "json"};
        const std::vector<std::string> ps{"docker", "ps", "-a", "--format",
                                          "{{.Names}}\t{{.State}}\t{{.Image}}\t{{.Label \"kl_managed\"}}"};

        std::printf("snapshot -o json, %d manifest instances, %d other containers:\n", kSnapshotInstances, kOtherContainers);
        {
            const fs::path relay_socket = bench.home() / "relay.sock";
            kl::bench::CountingRelay relay(host.substr(7), relay_socket);
            kl::bench::checked(snapshot_cmd, env_for("unix://" + relay_socket.string()), 0);
            std::printf("  Engine API requests: %ld, %ld about one container (budget %ld: %s)\n", relay.requests(),
                        relay.marked(), kRequestBudget, relay.requests() <= kRequestBudget ? "within" : "OVER");
            if (relay.requests() > kRequestBudget) status = 1;
        }
        std::printf("\n%d interleaved rounds:\n", rounds);
        if (!kl::bench::print("snapshot -o json", "docker ps -a --format ...",
                              kl::bench::compare(rounds, snapshot_cmd, 0, ps, env_for(host)), kTimeBudget))
            status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_snapshot: %s\n", e.what());
        status = 1;
    }
    return status;
}
