// What reading the home costs when the engine holds the home's containers:
// - `snapshot`, `status`, `list` and `manifests list` over 500 instances on
//   an engine that holds only their containers: at most 1.0x the wall time
//   of a previous build (KL_PREVIOUS, the path of its kestrolane; left out
//   when unset); and, from one run of each build traced with strace (when
//   it is installed), the first container listing sent at most 10 ms after
//   the ping;
// - `verify <uid>` in that home of 500: at most 1.2x one `docker inspect`
//   of its container;
// - `snapshot` of 100 instances beside 1000 containers of another tenant:
//   at most 1.0x `docker ps -a --filter label=kl_managed=true --format ...`
//   listing the same rows.
// The instances' containers carry kl_managed=true, as a deploy makes them
// (the other tenant's do not), and are created, never started. Their
// manifests hold the ids as `update` and `upgrade` leave them, each form in
// a home of its own over the same containers: whole (`update`), short beside
// a deploy record that holds the whole id (`upgrade` of a deployed
// instance), short alone (`upgrade` of an instance without a record).
//
// Times: medians of interleaved rounds, the commands taking turns to go
// first, with the load average and the engine's mean CPU time per run beside
// each figure; the ratios are medians of each round's ratio. Run it pinned,
// the engine with it, on an engine of its own:
//
//   KL_PREVIOUS=PREVIOUS_KESTROLANE taskset -c 4,5 scripts/with-test-engine build/bin/bench_home_listing [rounds]
//
// The exit status is 1 when a budget is exceeded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"

#include "engine_run.hpp"
#include "interleaved.hpp"
#include "program_path.hpp"
#include "relayed_runs.hpp"

namespace fs = std::filesystem;
using kl::bench::Figure;
using kl::bench::interleaved;
using kl::bench::report;

namespace {

const char* const kTenantLabel = "kl.bench.tenant";
const std::string kSnapshotFormat =
    "{{.Names}}\t{{.Label \"kl_kingdom\"}}\t{{.Label \"kl_type\"}}\t{{.State}}\t{{.Image}}";

// The three forms a manifest holds its container's id in.
enum class IdForm { whole, short_with_record, short_alone };
const char* form_name(IdForm f) {
    switch (f) {
        case IdForm::whole: return "whole ids (update)";
        case IdForm::short_with_record: return "short ids, deploy records with the whole (upgrade)";
        case IdForm::short_alone: return "short ids, no deploy record (upgrade)";
    }
    return "";
}

// Containers made for the run, removed at its end.
class Containers {
public:
    explicit Containers(kl::bench::EngineRun& bench) : bench_(bench) {}
    Containers(const Containers&) = delete;
    Containers& operator=(const Containers&) = delete;
    ~Containers() { clear(); }

    // `count` containers named "<stem>-<i>" carrying `labels`; their ids.
    std::vector<std::string> make(const std::string& stem, int count, const std::map<std::string, std::string>& labels) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            kl::docker::ContainerCreate c;
            c.name = stem + "-" + std::to_string(i);
            c.image = bench_.image();
            c.command = std::vector<std::string>{"sleep", "600"};
            c.labels = labels;
            ids.push_back(bench_.runtime().create_container(c));
            names_.push_back(c.name);
        }
        return ids;
    }
    void clear() {
        for (const auto& name : names_) bench_.runtime().force_remove(name);
        names_.clear();
    }

private:
    kl::bench::EngineRun& bench_;
    std::vector<std::string> names_;
};

// A home of instances "i-<n>" whose containers are `names` (ids `ids`), the
// ids kept in `form`.
fs::path home_of(const fs::path& root, const std::string& stem, const std::vector<std::string>& names,
                 const std::vector<std::string>& ids, IdForm form) {
    const fs::path home = root / (stem + "-" + std::to_string(static_cast<int>(form)));
    const kl::manifest::DeployRecordStore store(home);
    for (std::size_t i = 0; i < names.size(); ++i) {
        kl::manifest::LocalManifest m;
        m.instance = {"i-" + std::to_string(i), "bench", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
        m.template_ = {"tpl_bench", "1.0"};
        m.connection.network = "bridge";
        m.container.name = names[i];
        m.container.id = form == IdForm::whole ? ids[i] : ids[i].substr(0, 12);
        m.container.image = "kl-test/busybox:1";
        fs::create_directories(home / "manifests" / m.instance.id);
        kl::manifest::write_manifest(home, m.instance.id, m);
        if (form == IdForm::short_with_record) {
            auto record = kl::manifest::DeployRecord::create(m.instance.id, "bench");
            record.state = kl::manifest::DeployState::COMMITTED;
            record.container_id = ids[i];
            store.save(record);
        }
    }
    return home;
}

// From one run traced with strace: milliseconds from the ping to the first
// container listing sent; nothing without strace or without either request.
std::optional<double> listing_after_ping(const std::vector<std::string>& command,
                                         const std::map<std::string, std::string>& env, const fs::path& trace) {
    if (::access("/usr/bin/strace", X_OK) != 0) return std::nullopt;
    std::vector<std::string> traced{"/usr/bin/strace", "-f", "-ttt", "-e", "trace=sendto,sendmsg,write", "-s", "64",
                                    "-o", trace.string()};
    traced.insert(traced.end(), command.begin(), command.end());
    kl::bench::run_once(traced, env);
    std::ifstream in(trace);
    std::optional<double> ping, listing;
    for (std::string line; std::getline(in, line);) {
        // "<pid> <seconds.micros> sendto(<fd>, \"GET /_ping HTTP/1.1\\r\\n..."
        const auto at = line.find(' ');
        if (at == std::string::npos) continue;
        const double when = std::atof(line.c_str() + at + 1);
        if (!ping && line.find("\"GET /_ping") != std::string::npos) ping = when;
        if (ping && line.find("\"GET /v") != std::string::npos && line.find("/containers/json") != std::string::npos) {
            listing = when;
            break;
        }
    }
    fs::remove(trace);
    if (!ping || !listing) return std::nullopt;
    return (*listing - *ping) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const char* previous_env = std::getenv("KL_PREVIOUS");
    const std::string previous = previous_env ? previous_env : "";
    kl::bench::EngineRun bench("bench_home_listing");
    if (!bench.engine_set()) return 1;
    const std::string host = std::getenv("DOCKER_HOST");
    if (host.rfind("unix://", 0) != 0) {
        std::fprintf(stderr, "bench_home_listing: DOCKER_HOST must name the engine's unix socket\n");
        return 1;
    }
    const kl::bench::EngineClock engine(host.substr(7));
    const std::string stem = "kl-bench-hl-" + std::to_string(::getpid());
    int status = 0;
    try {
        std::printf("this build: %s\nprevious build: %s\n", kl::bench::program(),
                    previous.empty() ? "(none)" : previous.c_str());
        std::printf("engine CPU time: %s\n", engine.found() ? "read from /proc" : "not found");
        const auto already = bench.runtime().list_containers(std::nullopt).size();
        if (already > 0) std::printf("note: the engine held %zu containers before this run\n", already);
        const auto env_for = [&](const fs::path& home) {
            return std::map<std::string, std::string>{{"KESTROLANE_HOME", home.string()}, {"NO_COLOR", "1"}};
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
        const std::vector<std::string> ps{"docker", "ps", "-a", "--filter", "label=kl_managed=true", "--format",
                                          kSnapshotFormat};
        const std::vector<IdForm> forms{IdForm::whole, IdForm::short_with_record, IdForm::short_alone};

        {
            Containers made(bench);
            std::vector<std::string> names;
            const auto ids = made.make(stem + "-own", 500, {{"kl_managed", "true"}});
            for (int i = 0; i < 500; ++i) names.push_back(stem + "-own-" + std::to_string(i));
            std::printf("\n%d interleaved rounds, 500 instances, the engine holding only their containers:\n", rounds);
            for (const IdForm form : forms) {
                const fs::path home = home_of(bench.home(), "own", names, ids, form);
                std::printf("\n %s\n", form_name(form));
                for (const auto& args : std::vector<std::vector<std::string>>{
                         {"snapshot", "-o", "json"}, {"status", "-o", "json"}, {"list", "-o", "json"}, {"manifests", "list"}}) {
                    const auto [now, prev] = both(args);
                    std::string what;
                    for (const auto& a : args) what += (what.empty() ? "" : " ") + a;
                    if (!report(what.c_str(), "docker ps -a --filter label=kl_managed=true",
                                interleaved(rounds, now, prev, ps, env_for(home), 0, &engine), 100, 0, false,
                                previous.empty() ? 0 : 1.0))
                        status = 1;
                    for (const auto& [build, command] : {std::pair{"this build", now}, std::pair{"previous build", prev}}) {
                        if (command.empty()) continue;
                        const auto after = listing_after_ping(command, env_for(home), bench.home() / "trace.txt");
                        if (!after) {
                            std::printf("    %s: no listing after a ping in its trace\n", build);
                            continue;
                        }
                        const bool soon = *after <= 10;
                        std::printf("    %s: first listing sent %.1f ms after the ping (traced; budget 10 ms: %s)\n",
                                    build, *after, soon ? "within" : "OVER");
                        if (!soon && command == now) status = 1;
                    }
                }
                if (form == IdForm::whole) {
                    const auto [now, prev] = both({"verify", "i-250", "-o", "json"});
                    if (!report("verify <uid> -o json, a home of 500", "docker inspect <its container>",
                                interleaved(rounds, now, prev, {"docker", "inspect", names.at(250)}, env_for(home), 0,
                                            &engine),
                                1.2))
                        status = 1;
                }
            }
        }

        {
            Containers made(bench);
            made.make(stem + "-other", 1000, {{kTenantLabel, "other"}});
            std::vector<std::string> names;
            const auto ids = made.make(stem + "-hundred", 100, {{"kl_managed", "true"}});
            for (int i = 0; i < 100; ++i) names.push_back(stem + "-hundred-" + std::to_string(i));
            std::printf("\n%d interleaved rounds, 100 instances beside 1000 containers of another tenant:\n", rounds);
            for (const IdForm form : forms) {
                const fs::path home = home_of(bench.home(), "hundred", names, ids, form);
                const auto [now, prev] = both({"snapshot", "-o", "json"});
                const std::string what = std::string("snapshot -o json, ") + form_name(form);
                if (!report(what.c_str(), "docker ps -a --filter label=kl_managed=true --format",
                            interleaved(rounds, now, prev, ps, env_for(home), 0, &engine), 1.0))
                    status = 1;
                const fs::path relay_socket = bench.home() / "relay.sock";
                kl::bench::CountingRelay relay(host.substr(7), relay_socket);
                auto env = env_for(home);
                env["DOCKER_HOST"] = "unix://" + relay_socket.string();
                kl::bench::checked(now, env, 0);
                std::printf("    Engine API requests: this build %ld", relay.requests());
                if (!prev.empty()) {
                    relay.reset();
                    kl::bench::checked(prev, env, 0);
                    std::printf(", previous build %ld", relay.requests());
                }
                std::printf("\n");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_home_listing: %s\n", e.what());
        status = 1;
    }
    return status;
}
