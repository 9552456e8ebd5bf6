#pragma once
// The program the benchmarks run: the kestrolane of the same build.

namespace kl::bench {

// Its absolute path. Only bench/paths/program_path.cpp carries it, so that a
// benchmark's own unit reads the same in every checkout and another clone
// finds it in the compiler cache.
const char* program();

}  // namespace kl::bench
