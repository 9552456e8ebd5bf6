#pragma once
// Benchmarks are registered by the main of their own program, when it runs,
// and not by static initialisers as BENCHMARK() does: every timing program
// under bench/ is a part of one executable (bench/CMakeLists.txt), and a
// registration at start-up would put each program's benchmarks in all of them.

#include <benchmark/benchmark.h>

// Registers `fn` under its own name, as BENCHMARK(fn) would; the options
// chain on the result in the same way.
#define KL_BENCHMARK(fn) ::benchmark::RegisterBenchmark(#fn, &fn)

namespace kl::bench {

// What BENCHMARK_MAIN() does, for the benchmarks registered so far.
inline int run_benchmarks(int argc, char** argv) {
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}

}  // namespace kl::bench
