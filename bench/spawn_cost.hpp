#pragma once
// What one run of a program costs, for the benchmarks that set a command of
// ours beside a docker command: the wall-clock time, and the CPU time (user
// and system) wait4 reports for the child alone, and its peak resident set.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kl::bench {

struct Cost {
    double wall_ms = 0;
    double cpu_ms = 0;
    int exit_code = -1;
    // The child's peak resident set as wait4 reports it: through
    // posix_spawn the child begins in this process's memory, so the figure
    // is at least this process's own peak (see peak_resident_kib).
    long max_resident_kib = 0;
};

// One run of `args` (argv[0] searched on PATH) with `env` set over this
// process's environment, its output thrown away.
inline Cost run_once(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        if (!env.count(std::string(kv.substr(0, kv.find('='))))) env_text.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost " + args[0]);
    const auto end = std::chrono::steady_clock::now();
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// The peak resident set of one run of `args` alone. A child spawned from
// this process counts this process's peak as its own (the kernel carries the
// memory it began in into its figure), so a small program that forks the
// run, /usr/bin/time, reports it; -1 without one.
inline long peak_resident_kib(const std::vector<std::string>& args) {
    if (::access("/usr/bin/time", X_OK) != 0) return -1;
    char path[] = "/tmp/kl-bench-peak.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return -1;
    ::close(fd);
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", path};
    timed.insert(timed.end(), args.begin(), args.end());
    run_once(timed);
    // A run that fails has a line about its exit status first: the figure
    // is the last line.
    long kib = -1;
    if (FILE* f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "%ld", &kib) != 1) kib = -1;
        std::fclose(f);
    }
    ::unlink(path);
    return kib;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The wall and CPU times of one command over the rounds of a run.
struct Series {
    std::vector<double> wall, cpu;
    void add(const Cost& c) {
        wall.push_back(c.wall_ms);
        cpu.push_back(c.cpu_ms);
    }
};

}  // namespace kl::bench
