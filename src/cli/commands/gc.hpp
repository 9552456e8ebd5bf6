#pragma once
// `gc`: removes leftovers that the records prove unused.

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct GcArgs {
    std::optional<std::string> instance_uid;
    bool apply = false;
    bool include_failed = false;
    bool include_running = false;
    bool include_volumes = false;
    OutputFormat output = OutputFormat::human;
    bool operator==(const GcArgs&) const = default;
};

namespace gc {
void define(argparse::Command& cmd);
// Classifies the host's leftovers, removes the safe ones with --apply.
Answer run(Context& ctx, const GcArgs& args);
}  // namespace gc

}  // namespace kl::cli
