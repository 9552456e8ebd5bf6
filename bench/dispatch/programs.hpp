#pragma once
// The timing programs compiled into the one benchmark executable
// (bench/CMakeLists.txt): each program's main under a name of its own.

#include <string_view>
#include <vector>

namespace kl::bench {

struct Program {
    std::string_view name;
    int (*main)(int argc, char** argv);
};

const std::vector<Program>& programs();

}  // namespace kl::bench
