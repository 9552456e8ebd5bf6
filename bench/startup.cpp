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
#include "registration.hpp"

extern char** environ;

namespace {

void spawn_quietly(const std::vector<std::string>& args, const char* program = kl::bench::program()) {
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
    for (auto _ : state) spawn_quietly({"kestrolane", "--capabilities"});
}

void BM_Version(benchmark::State& state) {
    for (auto _ : state) spawn_quietly({"kestrolane", "--version"});
}

// The cost of starting any process on this machine, to read the two above.
void BM_SpawnBaseline(benchmark::State& state) {
    for (auto _ : state) spawn_quietly({"true"}, "/bin/true");
}

}  // namespace

int main(int argc, char** argv) {
    KL_BENCHMARK(BM_Capabilities)->Unit(benchmark::kMillisecond)->UseRealTime();
    KL_BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();
    KL_BENCHMARK(BM_SpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
    return kl::bench::run_benchmarks(argc, argv);
}
