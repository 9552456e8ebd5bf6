#pragma once
// `drift`: compares deploy records with the live state of the host.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct DriftArgs {
    std::optional<std::string> instance_uid;
    bool all = false;
    std::int64_t cert_warn_days = 14;
    bool no_catalog = false;
    OutputFormat output = OutputFormat::human;
    bool operator==(const DriftArgs&) const = default;
};

namespace drift {
void define(argparse::Command& cmd);
// Checks the selected instances and prints the report; the status is 3 when
// an instance drifted.
Answer run(Context& ctx, const DriftArgs& args);
}  // namespace drift

}  // namespace kl::cli
