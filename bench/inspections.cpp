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
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"

#include "spawn_cost.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kInstances = 500;
constexpr int kDriftInstances = 100;

// A relay between a socket of its own and the engine's, counting the
// requests that pass towards the engine: a request line at the start of
// what the client sends (the program sends one request at a time and waits
// for its answer), and among them those about one container
// (/containers/<name or id>/...).
class CountingRelay {
public:
    CountingRelay(fs::path engine, fs::path own) : engine_(std::move(engine)), own_(std::move(own)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address(own_);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on " + own_.string());
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
        close(listener_);
        for (auto& t : relays_) t.join();
        fs::remove(own_);
    }
    long requests() const { return requests_; }
    long marked() const { return marked_; }
    void reset() {
        requests_ = 0;
        marked_ = 0;
    }

private:
    static sockaddr_un address(const fs::path& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return addr;
    }
    void accept_loop() {
        while (!stop_) {
            pollfd pending{listener_, POLLIN, 0};
            if (poll(&pending, 1, 200) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            int upstream = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = address(engine_);
            if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(client);
                close(upstream);
                continue;
            }
            std::lock_guard lock(mu_);
            relays_.emplace_back([this, client, upstream] { relay(client, upstream); });
        }
    }
    void count(std::string_view chunk) {
        static const char* methods[] = {"GET /", "POST /", "PUT /", "DELETE /", "HEAD /"};
        for (const char* m : methods) {
            if (chunk.substr(0, std::strlen(m)) != m) continue;
            ++requests_;
            const std::string_view line = chunk.substr(0, chunk.find('\r'));
            const auto at = line.find("/containers/");
            if (at != std::string_view::npos && line.substr(at, 17) != "/containers/json?" &&
                line.substr(at, 17) != "/containers/json ")
                ++marked_;
        }
    }
    void relay(int client, int upstream) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        std::vector<char> buf(1 << 16);
        while (!stop_ && poll(fds, 2, 200) >= 0) {
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (i == 0) count(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = write(fds[1 - i].fd, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    off += w;
                }
            }
            if (closed) break;
        }
        close(client);
        close(upstream);
    }

    fs::path engine_, own_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> requests_{0}, marked_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> relays_;
};

using kl::bench::Cost;
using kl::bench::median;
using kl::bench::run_once;
using kl::bench::Series;

// Runs `what`, failing the bench when it ends with another status.
Cost checked(const std::vector<std::string>& what, const std::map<std::string, std::string>& env, int expected) {
    const Cost c = run_once(what, env);
    if (c.exit_code != expected)
        throw std::runtime_error(what[0] + " " + what[1] + " ended with status " + std::to_string(c.exit_code) +
                                 ", not " + std::to_string(expected));
    return c;
}

// `rounds` interleaved rounds of our command and the reference, each
// round starting with the other one; a first run of each is not counted.
std::pair<Series, Series> compare(int rounds, const std::vector<std::string>& ours, int ours_exit,
                                  const std::vector<std::string>& reference,
                                  const std::map<std::string, std::string>& env) {
    checked(ours, env, ours_exit);
    checked(reference, env, 0);
    Series k, r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            k.add(checked(ours, env, ours_exit));
            r.add(checked(reference, env, 0));
        } else {
            r.add(checked(reference, env, 0));
            k.add(checked(ours, env, ours_exit));
        }
    }
    return {k, r};
}

void print(const char* what, const char* reference, const std::pair<Series, Series>& c, double budget) {
    const double wall = median(c.first.wall) / median(c.second.wall);
    const double cpu = median(c.first.cpu) / median(c.second.cpu);
    std::printf("  %-34s %9.1f ms wall %9.1f ms CPU\n", what, median(c.first.wall), median(c.first.cpu));
    std::printf("  %-34s %9.1f ms wall %9.1f ms CPU\n", reference, median(c.second.wall), median(c.second.cpu));
    std::printf("  ratio of medians: wall %.2fx, CPU %.2fx (budget %.1fx wall: %s)\n", wall, cpu, budget,
                wall <= budget ? "within" : "OVER");
}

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
        for (int i = 0; i < kInstances; ++i) {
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
        for (int i = 0; i < kInstances; ++i) {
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
        const std::vector<std::string> status_cmd{KL_BINARY, "status", "-o", "json"};
        const std::vector<std::string> snapshot_cmd{KL_BINARY, "snapshot", "-o", "json"};
        // Created, never started: every instance drifts (stopped), status 3.
        const std::vector<std::string> drift_cmd{KL_BINARY, "drift", "--all", "--no-catalog", "-o", "json"};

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
            requests("status -o json", status_cmd, manifests_home, 0, kInstances);
            requests("snapshot -o json", snapshot_cmd, manifests_home, 0, kInstances);
            requests("drift --all", drift_cmd, drift100, 3, kDriftInstances);
        }

        const std::string direct = host;
        const std::vector<std::string> ps{"docker", "ps", "-a", "--filter", "label=" + label};
        std::printf("\nstatus -o json over %d instances, %d interleaved rounds:\n", kInstances, rounds);
        print("status -o json", "docker ps -a --filter label=...",
              compare(rounds, status_cmd, 0, ps, env_for(manifests_home, direct)), 1.2);
        std::printf("\nsnapshot -o json over %d instances, %d interleaved rounds:\n", kInstances, rounds);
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
