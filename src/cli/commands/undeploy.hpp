#pragma once
// `undeploy`: removes an instance, the inverse of deploy.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct UndeployArgs {
    std::string instance_uid;
    bool dry_run = false;
    bool apply = false;
    bool purge_data = false;
    bool yes = false;
    bool force = false;
    std::optional<std::filesystem::path> templates_dir;
    OutputFormat output = OutputFormat::human;
    bool operator==(const UndeployArgs&) const = default;
};

namespace undeploy {
void define(argparse::Command& cmd);
// Plans the removal of one instance and, with --apply, carries it out.
Answer run(Context& ctx, const UndeployArgs& args);
}  // namespace undeploy

}  // namespace kl::cli
