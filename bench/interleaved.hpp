#pragma once
// Interleaved rounds of a command of this build, the same command of a
// previous build and a reference command on a running engine, with the load
// average beside each figure and, optionally, the engine's own CPU time.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "relayed_runs.hpp"

namespace kl::bench {

// The CPU time (user and system) of the engine that serves `socket` (the
// dockerd whose command line names it), read from /proc; found() is false
// when no such process shows. The figure is in the kernel's clock ticks: a
// mean over many runs, never one run's.
class EngineClock {
public:
    explicit EngineClock(const std::string& socket) {
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        while (const dirent* e = ::readdir(proc)) {
            const std::string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in("/proc/" + pid + "/cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (char& c : cmdline) c = c == '\0' ? ' ' : c;
            if (cmdline.rfind("dockerd ", 0) == 0 && cmdline.find(socket) != std::string::npos) {
                pid_ = pid;
                break;
            }
        }
        ::closedir(proc);
    }
    bool found() const { return !pid_.empty(); }
    double cpu_ms() const {
        std::ifstream in("/proc/" + pid_ + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command's name, which ends at the last ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::string pid_;
};

inline std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

struct Figure {
    kl::bench::Series now, previous, reference;
    std::string load_before, load_after;
    // The engine's CPU time over the counted runs of each command, when its
    // clock was given.
    double engine_now = -1, engine_previous = -1, engine_reference = -1;
};

// `rounds` rounds of the three commands, each round begun by another; a
// first run of each is not counted. `previous` may be empty (no build given).
inline Figure interleaved(int rounds, const std::vector<std::string>& now, const std::vector<std::string>& previous,
                          const std::vector<std::string>& reference, const std::map<std::string, std::string>& env,
                          int exit_code, const EngineClock* engine = nullptr) {
    Figure f;
    if (engine && engine->found()) f.engine_now = f.engine_previous = f.engine_reference = 0;
    // One counted run, the engine's CPU time over it added to `total`.
    const auto timed = [&](kl::bench::Series& series, double& total, const std::vector<std::string>& what, int code) {
        const double before = f.engine_now >= 0 ? engine->cpu_ms() : 0;
        series.add(kl::bench::checked(what, env, code));
        if (f.engine_now >= 0) total += engine->cpu_ms() - before;
    };
    std::vector<std::function<void()>> runs;
    runs.push_back([&] { timed(f.now, f.engine_now, now, exit_code); });
    if (!previous.empty()) runs.push_back([&] { timed(f.previous, f.engine_previous, previous, exit_code); });
    runs.push_back([&] { timed(f.reference, f.engine_reference, reference, 0); });
    kl::bench::checked(now, env, exit_code);
    if (!previous.empty()) kl::bench::checked(previous, env, exit_code);
    kl::bench::checked(reference, env, 0);
    f.load_before = load();
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) runs[(i + k) % runs.size()]();
    f.load_after = load();
    return f;
}

// Prints a figure; whether it keeps its budgets (wall against the reference,
// and CPU and wall against the previous build when `cpu_to_previous` or
// `wall_to_previous` > 0).
inline bool report(const char* what, const char* reference, const Figure& f, double wall_budget,
                   double cpu_to_previous = 0, bool cpu_budget_to_reference = false, double wall_to_previous = 0) {
    using kl::bench::median;
    const auto line = [](const char* name, const kl::bench::Series& s, double engine) {
        std::printf("    %-44s %9.1f ms wall %9.1f ms CPU", name, median(s.wall), median(s.cpu));
        if (engine >= 0 && !s.wall.empty()) std::printf(" %7.1f ms engine CPU", engine / static_cast<double>(s.wall.size()));
        std::printf("\n");
    };
    std::printf("  %s (load %s -> %s)\n", what, f.load_before.c_str(), f.load_after.c_str());
    line("this build", f.now, f.engine_now);
    if (!f.previous.wall.empty()) line("previous build", f.previous, f.engine_previous);
    line(reference, f.reference, f.engine_reference);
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
        if (wall_to_previous > 0) {
            std::printf(" (budget %.2fx wall: %s)", wall_to_previous, pwall <= wall_to_previous ? "within" : "OVER");
            ok = ok && pwall <= wall_to_previous;
        }
        std::printf("\n");
    }
    return ok;
}


}  // namespace kl::bench
