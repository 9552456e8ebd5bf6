// The fixed cost of a command: `kestrolane --version` beside `docker
// --version` (the docker command line, found on PATH; it asks no engine),
// in one run of interleaved rounds so that both meet the same load. Each
// round starts both, in alternating order, and takes the wall-clock time
// and the CPU time (user and system, from wait4) of each. Prints medians
// and means; the budget is half of docker's, in CPU and in wall time.
//
//   build/bench/bench_startup_docker [rounds]   (default 200)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Cost {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// One run of `argv` (argv[0] searched on PATH), its output thrown away.
Cost run_once(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost " + args[0]);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

struct Series {
    std::vector<double> wall, cpu;
    void add(const Cost& c) {
        wall.push_back(c.wall_ms);
        cpu.push_back(c.cpu_ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::vector<std::string> ours{KL_BINARY, "--version"};
    const std::vector<std::string> docker{"docker", "--version"};
    Series k, d;
    try {
        run_once(ours);  // the first run of each reads the files from disk
        run_once(docker);
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                k.add(run_once(ours));
                d.add(run_once(docker));
            } else {
                d.add(run_once(docker));
                k.add(run_once(ours));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup_docker: %s\n", e.what());
        return 1;
    }
    std::printf("%d interleaved rounds\n", rounds);
    std::printf("%-22s %12s %12s %12s %12s\n", "", "wall median", "wall mean", "CPU median", "CPU mean");
    std::printf("%-22s %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", "kestrolane --version", median(k.wall), mean(k.wall),
                median(k.cpu), mean(k.cpu));
    std::printf("%-22s %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", "docker --version", median(d.wall), mean(d.wall),
                median(d.cpu), mean(d.cpu));
    const double wall_ratio = median(k.wall) / median(d.wall);
    const double cpu_ratio = median(k.cpu) / median(d.cpu);
    std::printf("ratio of medians: wall %.2fx, CPU %.2fx (budget 0.5x: %s)\n", wall_ratio, cpu_ratio,
                wall_ratio <= 0.5 && cpu_ratio <= 0.5 ? "within" : "OVER");
    return 0;
}
