#pragma once
// The harnesses compiled into the replay executable (fuzz/CMakeLists.txt).

#include <cstddef>
#include <string_view>
#include <vector>

namespace kl::fuzz {

struct Harness {
    std::string_view name;
    int (*one)(const unsigned char* data, std::size_t size);
    int (*init)(int* argc, char*** argv);  // nullptr: the harness needs none
};

const std::vector<Harness>& harnesses();

}  // namespace kl::fuzz
