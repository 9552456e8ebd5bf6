// What each inspection command costs beside the work it has, on an engine
// (DOCKER_HOST, a unix socket) that also holds 1000 containers of someone
// else's, set beside the same command of a previous build (KL_PREVIOUS, the
// path of its kestrolane; left out when unset) and beside the docker command
// that reads the same rows:
// - `snapshot -o json` of 100 instances whose containers carry
//   kl_managed=true, and of 100 whose containers do not, against
//   `docker ps -a --filter label=<what they carry> --format ...`: at most
//   1.0x, in at most 3 Engine API requests;
// - `verify <uid>` against one `docker inspect` of its container: at most 2.0x;
// - `list -o json` over 50 running instances against `docker ps` of the
//   same rows: at most 1.5x;
// - `drift --all` over 500 instances: at most 1.0x the previous build's CPU,
//   at most 0.45x one `docker inspect` naming all 500 containers;
// - `--version`: at most 0.5x the CPU of `docker --version`, at most 10 MiB
//   resident.
// The other tenant's containers are filled once and kept (found again by
// their label), so that bench/busy-engine.sh runs this program more than
// once on one engine without filling it again; the instances' containers are
// created, never started, except the 50 `list` reads, and all of them are
// removed at the end.
//
// Times: medians of interleaved rounds, the three commands taking turns to
// go first; the ratios are medians of each round's ratio. The load average
// is printed beside each figure. Requests: one run of each build through a
// relay that counts what passes to the engine. The exit status is 1 when a
// budget is exceeded.
//
//   scripts/with-test-engine bench/busy-engine.sh PREVIOUS_KESTROLANE [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"

#include "engine_run.hpp"
#include "program_path.hpp"
#include "relayed_runs.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kTenantContainers = 1000;
const char* const kOtherLabel = "kl.bench.tenant";

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

struct Figure {
    kl::bench::Series now, previous, reference;
    std::string load_before, load_after;
};

// `rounds` rounds of the three commands, each round begun by another; a
// first run of each is not counted. `previous` may be empty (no build given).
Figure interleaved(int rounds, const std::vector<std::string>& now, const std::vector<std::string>& previous,
                   const std::vector<std::string>& reference, const std::map<std::string, std::string>& env,
                   int exit_code) {
    Figure f;
    std::vector<std::function<void()>> runs;
    runs.push_back([&] { f.now.add(kl::bench::checked(now, env, exit_code)); });
    if (!previous.empty()) runs.push_back([&] { f.previous.add(kl::bench::checked(previous, env, exit_code)); });
    runs.push_back([&] { f.reference.add(kl::bench::checked(reference, env, 0)); });
    kl::bench::checked(now, env, exit_code);
    if (!previous.empty()) kl::bench::checked(previous, env, exit_code);
    kl::bench::checked(reference, env, 0);
    f.load_before = load_average();
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) runs[(i + k) % runs.size()]();
    f.load_after = load_average();
    return f;
}

// Prints a figure; whether it keeps its budgets (wall against the reference,
// and CPU against the previous build when `cpu_to_previous` > 0).
bool report(const char* what, const char* reference, const Figure& f, double wall_budget,
            double cpu_to_previous = 0, bool cpu_budget_to_reference = false) {
    using kl::bench::median;
    const auto line = [](const char* name, const kl::bench::Series& s) {
        std::printf("    %-44s %9.1f ms wall %9.1f ms CPU\n", name, median(s.wall), median(s.cpu));
    };
    std::printf("  %s (load %s -> %s)\n", what, f.load_before.c_str(), f.load_after.c_str());
    line("this build", f.now);
    if (!f.previous.wall.empty()) line("previous build", f.previous);
    line(reference, f.reference);
    const double wall = median(ratios(f.now.wall, f.reference.wall));
    const double cpu = median(ratios(f.now.cpu, f.reference.cpu));
    bool ok = cpu_budget_to_reference ? cpu <= wall_budget : wall <= wall_budget;
    std::printf("    to the reference: wall %.2fx, CPU %.2fx (budget %.2fx %s: %s)\n", wall, cpu, wall_budget,
                cpu_budget_to_reference ? "CPU" : "wall", ok ? "within" : "OVER");
    if (!f.previous.wall.empty()) {
        const double pwall = median(ratios(f.now.wall, f.previous.wall));
        const double pcpu = median(ratios(f.now.cpu, f.previous.cpu));
        std::printf("    to the previous build: wall %.2fx, CPU %.2fx", pwall, pcpu);
        if (cpu_to_previous > 0) {
            std::printf(" (budget %.2fx CPU: %s)", cpu_to_previous, pcpu <= cpu_to_previous ? "within" : "OVER");
            ok = ok && pcpu <= cpu_to_previous;
        }
        std::printf("\n");
    }
    return ok;
}

class Homes {
public:
    explicit Homes(kl::bench::EngineRun& bench) : bench_(bench) {}

    // The other tenant's containers: found by their label, else made (and
    // left for the next run on this engine).
    void fill_others() {
        const auto have = bench_.runtime().list_containers(std::string(kOtherLabel) + "=other");
        if (have.size() >= static_cast<std::size_t>(kTenantContainers)) {
            std::printf("other tenant: %zu containers found, reused\n", have.size());
            return;
        }
        for (int i = static_cast<int>(have.size()); i < kTenantContainers; ++i) {
            kl::docker::ContainerCreate c;
            c.name = "kl-bench-other-" + std::to_string(i);
            c.image = bench_.image();
            c.command = std::vector<std::string>{"sleep", "600"};
            c.labels = {{kOtherLabel, "other"}};
            bench_.runtime().create_container(c);
        }
        std::printf("other tenant: %d containers made\n", kTenantContainers);
    }

    // `count` instances in a home of their own, their containers labelled
    // `group` (and kl_managed=true when `managed`), started when `start`;
    // with deploy records when `records`. Returns the home.
    fs::path instances(const std::string& group, int count, bool managed, bool start, bool records) {
        const fs::path home = bench_.home() / group;
        const kl::manifest::DeployRecordStore store(home);
        for (int i = 0; i < count; ++i) {
            kl::docker::ContainerCreate c;
            c.name = "kl-bench-" + group + "-" + std::to_string(::getpid()) + "-" + std::to_string(i);
            c.image = bench_.image();
            c.command = std::vector<std::string>{"sleep", "600"};
            c.labels = {{kOtherLabel, group}};
            if (managed) c.labels["kl_managed"] = "true";
            const std::string id = bench_.runtime().create_container(c);
            made_.push_back(c.name);
            if (start) bench_.runtime().start_container(c.name);
            kl::manifest::LocalManifest m;
            m.instance = {group + "-" + std::to_string(i), group, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
            m.template_ = {"tpl_bench", "1.0"};
            m.connection.network = "bridge";
            m.container.name = c.name;
            // The short id a recreation records, as docker shows it.
            m.container.id = id.substr(0, 12);
            m.container.image = bench_.image();
            fs::create_directories(home / "manifests" / m.instance.id);
            kl::manifest::write_manifest(home, m.instance.id, m);
            if (records) {
                auto record = kl::manifest::DeployRecord::create(m.instance.id, "echo");
                record.state = kl::manifest::DeployState::COMMITTED;
                record.container_id = id;
                store.save(record);
            }
        }
        return home;
    }
    const std::vector<std::string>& made() const { return made_; }
    ~Homes() {
        for (const auto& name : made_) bench_.runtime().force_remove(name);
    }

private:
    kl::bench::EngineRun& bench_;
    std::vector<std::string> made_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const char* previous_env = std::getenv("KL_PREVIOUS");
    const std::string previous = previous_env ? previous_env : "";
    kl::bench::EngineRun bench("bench_home_reads");
    if (!bench.engine_set()) return 1;
    const std::string host = std::getenv("DOCKER_HOST");
    if (host.rfind("unix://", 0) != 0) {
        std::fprintf(stderr, "bench_home_reads: DOCKER_HOST must name the engine's unix socket\n");
        return 1;
    }
    int status = 0;
    try {
        std::printf("this build: %s\nprevious build: %s\n", kl::bench::program(),
                    previous.empty() ? "(none)" : previous.c_str());
        std::printf("backend of this engine: %s\n", bench.backend_name());
        Homes homes(bench);
        homes.fill_others();
        const fs::path labelled = homes.instances("lab", 100, true, false, false);
        const fs::path unlabelled = homes.instances("unl", 100, false, false, false);
        const fs::path running = homes.instances("run", 50, true, true, false);
        const fs::path drifting = homes.instances("dri", 500, true, false, true);

        const auto env_for = [&](const fs::path& home, const std::string& docker_host) {
            return std::map<std::string, std::string>{
                {"KESTROLANE_HOME", home.string()}, {"DOCKER_HOST", docker_host}, {"NO_COLOR", "1"}};
        };
        const auto both = [&](std::vector<std::string> args) {
            std::vector<std::string> now{kl::bench::program()}, prev;
            now.insert(now.end(), args.begin(), args.end());
            if (!previous.empty()) {
                prev.push_back(previous);
                prev.insert(prev.end(), args.begin(), args.end());
            }
            return std::pair{now, prev};
        };
        // Engine API requests of one run of each build.
        const auto requests = [&](const fs::path& home, const std::vector<std::string>& now,
                                  const std::vector<std::string>& prev, int exit_code, long budget) {
            const fs::path relay_socket = bench.home() / "relay.sock";
            kl::bench::CountingRelay relay(host.substr(7), relay_socket);
            const auto env = env_for(home, "unix://" + relay_socket.string());
            kl::bench::checked(now, env, exit_code);
            const long ours = relay.requests();
            std::printf("    Engine API requests: this build %ld", ours);
            if (!prev.empty()) {
                relay.reset();
                kl::bench::checked(prev, env, exit_code);
                std::printf(", previous build %ld", relay.requests());
            }
            if (budget > 0) {
                std::printf(" (budget %ld: %s)", budget, ours <= budget ? "within" : "OVER");
                if (ours > budget) status = 1;
            }
            std::printf("\n");
        };
        const std::string ps_format = "{{.Names}}\t{{.Label \"kl_kingdom\"}}\t{{.Label \"kl_type\"}}\t{{.State}}\t{{.Image}}";

        std::printf("\n%d interleaved rounds, %d containers of another tenant on the engine:\n", rounds, kTenantContainers);
        for (const auto& [home, group, what] :
             std::vector<std::tuple<fs::path, std::string, const char*>>{
                 {labelled, "lab", "snapshot -o json, 100 instances labelled kl_managed=true"},
                 {unlabelled, "unl", "snapshot -o json, 100 instances without kl_managed=true"}}) {
            const auto [now, prev] = both({"snapshot", "-o", "json"});
            const std::vector<std::string> ps{"docker", "ps", "-a", "--filter",
                                              std::string("label=") + kOtherLabel + "=" + group, "--format", ps_format};
            if (!report(what, "docker ps -a --filter label=... --format",
                        interleaved(rounds, now, prev, ps, env_for(home, host), 0), 1.0))
                status = 1;
            requests(home, now, prev, 0, 3);
        }
        {
            const auto [now, prev] = both({"snapshot", "--all", "-o", "json"});
            const std::vector<std::string> ps{"docker", "ps", "-a", "--format",
                                              "{{.Names}}\t{{.State}}\t{{.Image}}\t{{.Label \"kl_managed\"}}"};
            report("snapshot --all -o json, 100 labelled instances", "docker ps -a --format",
                   interleaved(rounds, now, prev, ps, env_for(labelled, host), 0), 100);
            requests(labelled, now, prev, 0, 3);
        }
        {
            const auto [now, prev] = both({"verify", "lab-7", "-o", "json"});
            const std::vector<std::string> inspect{"docker", "inspect", homes.made().at(7)};
            if (!report("verify <uid> -o json (stopped: the status check ends it)", "docker inspect <its container>",
                        interleaved(rounds, now, prev, inspect, env_for(labelled, host), 0), 2.0))
                status = 1;
            requests(labelled, now, prev, 0, 0);
        }
        {
            const auto [now, prev] = both({"verify", "run-7", "-o", "json"});
            const std::vector<std::string> inspect{"docker", "inspect", homes.made().at(207)};
            report("verify <uid> -o json (running: every check)", "docker inspect <its container>",
                   interleaved(rounds, now, prev, inspect, env_for(running, host), 0), 100);
            requests(running, now, prev, 0, 0);
        }
        {
            const auto [now, prev] = both({"list", "-o", "json"});
            const std::vector<std::string> ps{"docker", "ps", "--filter", std::string("label=") + kOtherLabel + "=run"};
            if (!report("list -o json, 50 running instances", "docker ps --filter label=...",
                        interleaved(rounds, now, prev, ps, env_for(running, host), 0), 1.5))
                status = 1;
            requests(running, now, prev, 0, 0);
        }
        {
            const auto [now, prev] = both({"drift", "--all", "--no-catalog", "-o", "json"});
            std::vector<std::string> inspect{"docker", "inspect"};
            for (std::size_t i = 250; i < 750; ++i) inspect.push_back(homes.made().at(i));
            // Created, never started: every instance drifts (status 3).
            if (!report("drift --all --no-catalog -o json, 500 instances", "docker inspect <all 500>",
                        interleaved(rounds, now, prev, inspect, env_for(drifting, host), 3), 0.45,
                        previous.empty() ? 0 : 1.0))
                status = 1;
        }
        {
            const auto [now, prev] = both({"--version"});
            const Figure f = interleaved(std::max(rounds, 15), now, prev, {"docker", "--version"}, {}, 0);
            if (!report("--version", "docker --version", f, 0.5, 0, true)) status = 1;
            // Measured apart from this program, whose own memory a child it
            // spawns counts as its own.
            const auto peak = [](const std::vector<std::string>& cmd) {
                const long kib = kl::bench::peak_resident_kib(cmd);
                return (kib >= 0 ? kib : kl::bench::run_once(cmd).max_resident_kib) / 1024.0;
            };
            const double mine = peak(now);
            std::printf("    peak resident: this build %.1f MiB", mine);
            if (!prev.empty()) std::printf(", previous build %.1f MiB", peak(prev));
            std::printf(", docker --version %.1f MiB (budget 10 MiB: %s)\n", peak({"docker", "--version"}),
                        mine <= 10 ? "within" : "OVER");
            if (mine > 10) status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_home_reads: %s\n", e.what());
        status = 1;
    }
    return status;
}
