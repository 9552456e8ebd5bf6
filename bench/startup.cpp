// Whole-process start-up time of the two answers that must stay instant:
// `kestrolane --capabilities` (answered before the command line is parsed)
// and `kestrolane --version` (answered by the parser).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "program_path.hpp"

extern char** environ;

namespace {

void run_once(const std::vector<std::string>& args, const char* program = kl::bench::program()) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error(std::string("cannot start ") + program);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(program) + " failed");
}

void BM_Capabilities(benchmark::State& state) {
    for (auto _ : state) run_once({"kestrolane", "--capabilities"});
}
BENCHMARK(BM_Capabilities)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Version(benchmark::State& state) {
    for (auto _ : state) run_once({"kestrolane", "--version"});
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting any process on this machine, to read the two above.
void BM_SpawnBaseline(benchmark::State& state) {
    for (auto _ : state) run_once({"true"}, "/bin/true");
}
BENCHMARK(BM_SpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
