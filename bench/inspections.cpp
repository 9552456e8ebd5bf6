// The inspection commands over many instances, on a running engine
// (DOCKER_HOST, a unix socket): `status -o json` and `snapshot -o json` over
// 500 saved manifests beside `docker ps -a --filter label=...` of the same
// containers, and `drift --all --no-catalog -o json` over 100 deploy records
// beside one `docker inspect` of all 100; then drift over 10, 50, 100 and
// 500 records, to show how it grows. The containers are created, never
// started: the same inspect documents, without 500 running processes.
//
// Requests: one run of each command speaks to the engine through a relay
// this program puts on a socket of its own, which counts the Engine API
// requests that pass (and those that name one of the bench's containers).
// Times: medians of interleaved rounds with the engine's own socket, wall
// clock and the CPU time of the process (wait4), the command and its
// reference alternating first.
//
//   scripts/with-test-engine taskset -c 4,5 build/bin/bench_inspections [rounds]   (default 7)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"

#include "program_path.hpp"
#include "relayed_runs.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kInspectedInstances = 500;
constexpr int kDriftInstances = 100;

using kl::bench::checked;
using kl::bench::compare;
using kl::bench::CountingRelay;
using kl::bench::median;
using kl::bench::print;
using kl::bench::Series;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const char* host = std::getenv("DOCKER_HOST");
    if (!host || std::string_view(host).substr(0, 7) != "unix://") {
        std::fprintf(stderr, "bench_inspections: set DOCKER_HOST to a running engine's unix socket\n");
        return 1;
    }
    const char* image_env = std::getenv("KL_TEST_IMAGE");
    const std::string image = image_env && *image_env ? image_env : "kl-test/busybox:1";
    const std::string stem = "kl-bench-insp-" + std::to_string(getpid());
    const fs::path work = fs::temp_directory_path() / stem;
    const std::string label = "kl_bench=" + stem;
    auto docker = kl::docker::open_runtime();
    std::vector<std::string> names, ids;
    int status = 0;
    try {
        fs::create_directories(work);
        for (int i = 0; i < kInspectedInstances; ++i) {
            kl::docker::ContainerCreate c;
            c.name = stem + "-" + std::to_string(i);
            c.image = image;
            c.command = std::vector<std::string>{"sleep", "600"};
            c.labels = {{"kl_bench", stem}};
            names.push_back(c.name);
            ids.push_back(docker->create_container(c));
        }
        // One home with every manifest; drift homes with the first n records.
        const fs::path manifests_home = work / "manifests-home";
        for (int i = 0; i < kInspectedInstances; ++i) {
            kl::manifest::LocalManifest m;
            m.instance = {"bench-" + std::to_string(i), "bench", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
            m.template_ = {"tpl_bench", "1.0"};
            m.connection.network = "bridge";
            m.container.name = names[i];
            m.container.image = image;
            fs::create_directories(manifests_home / "manifests" / m.instance.id);
            kl::manifest::write_manifest(manifests_home, m.instance.id, m);
        }
        const auto drift_home = [&](int n) {
            const fs::path home = work / ("drift-" + std::to_string(n));
            const kl::manifest::DeployRecordStore store(home);
            for (int i = 0; i < n; ++i) {
                auto record = kl::manifest::DeployRecord::create(names[i], "echo");
                record.state = kl::manifest::DeployState::COMMITTED;
                record.container_id = ids[i];
                store.save(record);
            }
            return home;
        };
        const fs::path drift100 = drift_home(kDriftInstances);

        const auto env_for = [&](const fs::path& home, const std::string& docker_host) {
            return std::map<std::string, std::string>{
                {"KESTROLANE_HOME", home.string()}, {"DOCKER_HOST", docker_host}, {"NO_COLOR", "1"}};
        };
        const std::vector<std::string> status_cmd{kl::bench::program(), "status", "-o", "json"};
        const std::vector<std::string> snapshot_cmd{kl::bench::program(), "snapshot", "-o", "json"};
        // Created, never started: every instance drifts (stopped), status 3.
        const std::vector<std::string> drift_cmd{kl::bench::program(), "drift", "--all", "--no-catalog", "-o", "json"};

        std::printf("Engine API requests, one run each (through a counting relay):\n");
        {
            CountingRelay relay(std::string(host).substr(7), work / "relay.sock");
            const std::string relayed = "unix://" + (work / "relay.sock").string();
            const auto requests = [&](const char* what, const std::vector<std::string>& args, const fs::path& home,
                                      int expected, int instances) {
                relay.reset();
                checked(args, env_for(home, relayed), expected);
                std::printf("  %-22s %4d instances: %5ld requests, %5ld about one container (%.2f per instance)\n",
                            what, instances, relay.requests(), relay.marked(), double(relay.marked()) / instances);
            };
            requests("status -o json", status_cmd, manifests_home, 0, kInspectedInstances);
            requests("snapshot -o json", snapshot_cmd, manifests_home, 0, kInspectedInstances);
            requests("drift --all", drift_cmd, drift100, 3, kDriftInstances);
        }

        const std::string direct = host;
        const std::vector<std::string> ps{"docker", "ps", "-a", "--filter", "label=" + label};
        std::printf("\nstatus -o json over %d instances, %d interleaved rounds:\n", kInspectedInstances, rounds);
        print("status -o json", "docker ps -a --filter label=...",
              compare(rounds, status_cmd, 0, ps, env_for(manifests_home, direct)), 1.2);
        std::printf("\nsnapshot -o json over %d instances, %d interleaved rounds:\n", kInspectedInstances, rounds);
        print("snapshot -o json", "docker ps -a --filter label=...",
              compare(rounds, snapshot_cmd, 0, ps, env_for(manifests_home, direct)), 1.2);

        std::vector<std::string> inspect_all{"docker", "inspect"};
        inspect_all.insert(inspect_all.end(), ids.begin(), ids.begin() + kDriftInstances);
        std::printf("\ndrift --all over %d instances, %d interleaved rounds:\n", kDriftInstances, rounds);
        print("drift --all --no-catalog -o json", "one docker inspect of all 100",
              compare(rounds, drift_cmd, 3, inspect_all, env_for(drift100, direct)), 0.5);

        std::printf("\ndrift --all by number of instances (median of %d runs):\n", rounds);
        for (int n : {10, 50, 100, 500}) {
            const fs::path home = n == kDriftInstances ? drift100 : drift_home(n);
            Series s;
            checked(drift_cmd, env_for(home, direct), 3);
            for (int i = 0; i < rounds; ++i) s.add(checked(drift_cmd, env_for(home, direct), 3));
            std::printf("  %3d instances: %8.1f ms wall, %8.1f ms CPU; %.3f ms wall per instance\n", n, median(s.wall),
                        median(s.cpu), median(s.wall) / n);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_inspections: %s\n", e.what());
        status = 1;
    }
    for (const auto& id : ids) docker->remove_container_forced(id);
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
