// Arbitrary argument lists (NUL-separated) through the command-line parser:
// it must answer every one with a record, help or a usage error, never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"kestrolane"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::ostringstream out, err;
    auto outcome = kl::cli::parse_command_line(args, out, err);
    if (outcome.cli && outcome.exit_status != 0) std::abort();
    if (!outcome.cli && outcome.exit_status != 0 && outcome.exit_status != 2) std::abort();
    if (!outcome.cli && outcome.exit_status == 2 && err.str().empty()) std::abort();
    return 0;
}
