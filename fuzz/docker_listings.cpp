// The command line's container listing lines are outside input: any line
// either gives a row or none, and the name, id and state it was cut into at
// tabs never hold one. Counts read or refuse.

#include <cstdlib>
#include <string>

#include "docker/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto row = kl::docker::cli::parse_container_row_line(text)) {
        if (row->name.find('\t') != std::string::npos || row->id.find('\t') != std::string::npos ||
            row->state.find('\t') != std::string::npos)
            std::abort();
    }
    (void)kl::docker::cli::parse_count(text);
    return 0;
}
