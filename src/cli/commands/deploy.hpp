#pragma once
// `deploy`: renders a template and, with --apply, deploys one instance.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::deploy {
struct DeployHost;
}

namespace kl::cli {

struct DeployArgs {
    std::string species;
    std::string instance_uid;
    std::optional<std::string> profile;
    std::vector<KeyValue> input;
    std::optional<std::string> variant;
    TemplateLoadSource source = TemplateLoadSource::local;
    TemplateChannel channel = TemplateChannel::stable;
    std::optional<std::filesystem::path> templates_dir;
    bool dry_run = false;
    bool apply = false;
    bool offline = false;
    bool provision_missing_assets = false;
    bool recreate_adopted = false;
    bool allow_datadir_collision = false;
    bool allow_port_conflict = false;
    bool allow_missing_image = false;
    std::vector<KeyValue> need;
    DeployOutputFormat output_format = DeployOutputFormat::human;
    bool operator==(const DeployArgs&) const = default;
};

namespace deploy {

// Arguments and long help.
void define(argparse::Command& cmd);

// Plans, or with --apply deploys, one instance; what it shows it shows as it
// goes (phase frames, the terminal envelope in the machine formats).
Answer run(Context& ctx, const DeployArgs& args);

// The deploy's host from the command's context: its Docker runtime, roots,
// stderr and clock; stdout is the process's (a failed write fails the run at
// once), the monotonic clock, sleep and process runner the system's.
::kl::deploy::DeployHost deploy_host(Context& ctx);

// deploy's own --output-format wins unless it is `human`; then the global
// output decides. So `jsonl` comes only from the deploy's own option.
DeployOutputFormat effective_format(DeployOutputFormat own, OutputFormat global);

}  // namespace deploy

}  // namespace kl::cli
