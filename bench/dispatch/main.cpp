// Starts one of the timing programs. Each is reached through a link named
// bench_<program> beside this executable, so that `bench_listings ...` runs
// as it would as an executable of its own; `kl_benchmarks <program> ...` runs
// the same.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "programs.hpp"

namespace {

constexpr std::string_view kLinkPrefix = "bench_";

int usage() {
    std::fprintf(stderr, "usage: kl_benchmarks PROGRAM [ARGS...], or a link bench_PROGRAM to it; programs:\n");
    for (const auto& p : kl::bench::programs())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(p.name.size()), p.name.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return usage();
    std::string_view called = argv[0];
    if (const auto slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
    std::string_view name;
    if (called.substr(0, kLinkPrefix.size()) == kLinkPrefix) {
        name = called.substr(kLinkPrefix.size());
    } else {
        if (argc < 2) return usage();
        name = argv[1];
        // The program sees its own name first, then its arguments.
        ++argv;
        --argc;
    }
    const auto& all = kl::bench::programs();
    const auto program = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.name == name; });
    if (program == all.end()) {
        std::fprintf(stderr, "kl_benchmarks: no timing program named '%.*s'\n", static_cast<int>(name.size()),
                     name.data());
        return usage();
    }
    return program->main(argc, argv);
}
