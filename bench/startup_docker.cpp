// The fixed cost of a command: `kestrolane --version` beside `docker
// --version` (the docker command line, found on PATH; it asks no engine),
// in one run of interleaved rounds so that both meet the same load. Each
// round starts both, in alternating order, and takes the wall-clock time
// and the CPU time (user and system, from wait4) of each. Prints medians
// and means; the budget is half of docker's, in CPU and in wall time.
//
//   build/bin/bench_startup_docker [rounds]   (default 200)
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

#include "program_path.hpp"
#include "spawn_cost.hpp"

namespace {

using kl::bench::Cost;
using kl::bench::median;
using kl::bench::Series;

// One run that must succeed.
Cost run_or_throw(const std::vector<std::string>& args) {
    const Cost c = kl::bench::run_once(args);
    if (c.exit_code != 0) throw std::runtime_error(args[0] + " failed");
    return c;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::vector<std::string> ours{kl::bench::program(), "--version"};
    const std::vector<std::string> docker{"docker", "--version"};
    Series k, d;
    try {
        run_or_throw(ours);  // the first run of each reads the files from disk
        run_or_throw(docker);
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                k.add(run_or_throw(ours));
                d.add(run_or_throw(docker));
            } else {
                d.add(run_or_throw(docker));
                k.add(run_or_throw(ours));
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
