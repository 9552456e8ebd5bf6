// How long a one-container deploy takes to have its container running,
// against Docker alone doing the same: `deploy --apply --offline
// --output-format jsonl` of a small worker template, timed from the start of
// the process to its create_container "completed" frame (readiness and the
// rest of the run are not counted), and `docker create` (the same name,
// image, labels, environment file, volume and command) followed by `docker
// start`, each a docker command of its own. Rounds alternate, each with fresh
// names; the medians and their ratio are printed at the end.
//
// Run it against the private test engine: /work/tools/in-engine
// build/bin/bench_deploy [rounds] [--same-network] (default 11 rounds). It
// removes every container and volume it makes.
//
// The deploy's container joins its instance's network, which the engine
// takes longer to start than one on its default bridge. With
// --same-network the reference container joins that network too, so that
// the ratio shows what the program adds rather than what the engine spends
// on the network.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_path.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The worker the deploy creates: one volume, a random secret in its
// environment, a command that waits for TERM, and an optional need (a
// worker declares one) that nothing provisions.
const char* const kTemplate = R"(spec: "3"
identity:
  slug: echo
  name: Echo
  archetype: worker
  app_version: "1"
  family: tools
  links: {repo: "https://github.com/example/echo"}
image: "{IMAGE}"
secrets:
  ECHO_TOKEN: {kind: alnum, length: 24, providers: [random]}
config:
  optional:
    script: {type: string, default: 'trap "exit 0" TERM; while :; do sleep 1; done'}
storage:
  - {id: data, kind: volume, mount: /data}
runtime:
  command: [sh, -c, "${input.script}"]
  restart_policy: "no"
  env:
    ECHO_TOKEN: "${secrets.ECHO_TOKEN}"
healthcheck:
  mode: skip
needs:
  queue: {class: queue, options: [redis], optional: true}
)";

struct Child {
    pid_t pid = 0;
    int out = -1;  // its stdout, when captured
};

Child spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env, bool capture) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = args;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
        close(pipe_fds[1]);
        child.out = pipe_fds[0];
    }
    return child;
}

int wait_for(const Child& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string docker_out(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"docker"};
    full.insert(full.end(), args.begin(), args.end());
    Child c = spawn(full, {}, true);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(c.out);
    if (wait_for(c) != 0) throw std::runtime_error("docker " + args[0] + " failed");
    return out;
}

void docker_quiet(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"docker"};
    full.insert(full.end(), args.begin(), args.end());
    wait_for(spawn(full, {}, false));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts the deploy and returns the time to its create_container
// "completed" frame; the run is then waited for (its end is not timed).
double time_deploy(const std::string& uid, const fs::path& templates, const std::map<std::string, std::string>& env) {
    const auto start = Clock::now();
    Child c = spawn({kl::bench::program(), "deploy", "--species", "echo", "--instance-uid", uid, "--templates-dir",
                     templates.string(), "--apply", "--offline", "--output-format", "jsonl"},
                    env, true);
    double at = -1;
    std::string pending, last;
    char buf[4096];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            last = pending.substr(0, nl);
            if (at >= 0) continue;
            auto frame = json::parse(last, nullptr, false);
            if (frame.is_object() && frame.value("command", "") == "deploy.phase" &&
                frame["data"].value("phase", "") == "create_container" &&
                frame["data"].value("status", "") == "completed")
                at = ms_since(start);
        }
    }
    close(c.out);
    wait_for(c);
    if (at < 0) throw std::runtime_error("the deploy of " + uid + " never completed create_container; its last line: " + last);
    return at;
}

// docker create with what the deploy gave its container, then docker start.
double time_reference(const std::string& name, const json& deployed, const fs::path& env_file, const std::string& volume,
                      bool same_network) {
    std::vector<std::string> create = {"docker", "create", "--name", name, "--env-file", env_file.string(), "-v",
                                       volume + ":/data"};
    if (same_network)
        for (const auto& [network, endpoint] : deployed["NetworkSettings"]["Networks"].items()) {
            create.push_back("--network");
            create.push_back(network);
            break;
        }
    for (const auto& [k, v] : deployed["Config"]["Labels"].items()) {
        create.push_back("--label");
        create.push_back(k + "=" + v.get<std::string>());
    }
    create.push_back(deployed["Config"]["Image"].get<std::string>());
    for (const auto& arg : deployed["Config"]["Cmd"]) create.push_back(arg.get<std::string>());
    const auto start = Clock::now();
    if (wait_for(spawn(create, {}, false)) != 0) throw std::runtime_error("docker create " + name + " failed");
    if (wait_for(spawn({"docker", "start", name}, {}, false)) != 0) throw std::runtime_error("docker start failed");
    return ms_since(start);
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 11;
    bool same_network = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--same-network") same_network = true;
        else rounds = std::max(1, std::atoi(argv[i]));
    }
    const char* image_env = std::getenv("KL_TEST_IMAGE");
    const std::string image = image_env && *image_env ? image_env : "kl-test/busybox:1";
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "DOCKER_HOST is not set: run this under /work/tools/in-engine\n");
        return 2;
    }

    const fs::path root = fs::temp_directory_path() / ("kl-bench-deploy-" + std::to_string(getpid()));
    fs::create_directories(root / "templates");
    std::string text = kTemplate;
    text.replace(text.find("{IMAGE}"), 7, image);
    std::ofstream(root / "templates" / "echo.yaml") << text;
    const std::map<std::string, std::string> env = {
        {"KESTROLANE_HOME", (root / "home").string()},       {"KESTROLANE_DATA_ROOT", (root / "data").string()},
        {"KESTROLANE_SECRETS_ROOT", (root / "home").string()}, {"KESTROLANE_STATE_ROOT", (root / "home").string()},
        {"KESTROLANE_ADOPTED_ROOT", (root / "adopted").string()}, {"KESTROLANE_CACHE_ROOT", (root / "cache").string()},
        {"NO_COLOR", "1"}};

    std::vector<double> deploys, references;
    std::vector<std::string> containers, volumes;
    int status = 0;
    try {
        for (int i = 0; i < rounds; ++i) {
            const std::string uid = "bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
            containers.push_back(uid);
            containers.push_back(uid + "__old");
            deploys.push_back(time_deploy(uid, root / "templates", env));

            const json deployed = json::parse(docker_out({"inspect", uid})).at(0);
            std::ofstream env_file(root / "ref.env");
            for (const auto& e : deployed["Config"]["Env"]) env_file << e.get<std::string>() << "\n";
            env_file.close();
            for (const auto& m : deployed["Mounts"])
                if (m.value("Type", "") == "volume") volumes.push_back(m.value("Name", ""));

            const std::string ref = "bench-ref-" + std::to_string(getpid()) + "-" + std::to_string(i);
            containers.push_back(ref);
            volumes.push_back(ref + "-data");
            references.push_back(time_reference(ref, deployed, root / "ref.env", ref + "-data", same_network));
            std::printf("round %2d  deploy %8.1f ms  reference %8.1f ms\n", i + 1, deploys.back(), references.back());
            std::fflush(stdout);
        }
        const double d = median_ms(deploys), r = median_ms(references);
        std::printf("median deploy to create_container completed: %.1f ms\n", d);
        std::printf(same_network ? "median docker create + docker start, same network: %.1f ms\n"
                                 : "median docker create + docker start:         %.1f ms\n",
                    r);
        std::printf("ratio: %.2f (target <= 1.20)\n", d / r);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_deploy: %s\n", e.what());
        status = 1;
    }
    for (const auto& c : containers) docker_quiet({"rm", "-f", "-v", c});
    for (const auto& v : volumes)
        if (!v.empty()) docker_quiet({"volume", "rm", "-f", v});
    fs::remove_all(root);
    return status;
}
