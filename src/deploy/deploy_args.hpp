#pragma once
// What one deploy is asked to do. The `deploy` command's parser fills it
// from its flags; needs provisioning builds another one to deploy a missing provider
// asset as a nested run.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/format.hpp"
#include "templates/sources.hpp"

namespace kl::deploy {

using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

struct DeployArgs {
    std::string species;
    std::string instance_uid;
    KeyValuePairs input;  // explicit input overrides, in command-line order
    KeyValuePairs need;   // need alias -> asset uid pins
    std::optional<std::string> profile;
    std::optional<std::string> variant;
    std::optional<std::filesystem::path> templates_dir;
    kl::templates::TemplateLoadSource source = kl::templates::TemplateLoadSource::local;
    kl::templates::TemplateChannel channel = kl::templates::TemplateChannel::stable;
    // Only the container specification reads it: a run without `apply` is a
    // plan whether or not it is set.
    bool dry_run = false;
    bool apply = false;
    bool offline = false;
    bool provision_missing_assets = false;
    bool recreate_adopted = false;
    bool allow_datadir_collision = false;
    bool allow_port_conflict = false;
    bool allow_missing_image = false;
    // The effective format: the command resolves it before the run.
    kl::output::DeployOutputFormat output_format = kl::output::DeployOutputFormat::human;

    bool human() const { return output_format == kl::output::DeployOutputFormat::human; }
    bool operator==(const DeployArgs&) const = default;
};

}  // namespace kl::deploy
