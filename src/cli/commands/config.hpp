#pragma once
// `config status`: where config.yaml lives, whether the client is
// initialized, the API address, whether the server accepts the key, and the
// configured templates directory. Never changes the configuration and never
// fails on what the configuration or the server does.

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "records/record_fwd.hpp"

namespace kl::cli {

namespace config {
struct Status {
    bool operator==(const Status&) const = default;
};
}  // namespace config
using ConfigCommand = std::variant<config::Status>;
struct ConfigArgs {
    ConfigCommand command;
    bool operator==(const ConfigArgs&) const = default;
};

namespace config {

// The machine payload of `config status` (envelope command "config.status").
struct ConfigStatusData {
    bool initialized = false;
    std::optional<std::string> api_url;
    std::optional<bool> key_valid;  // none: the probe gave no verdict (written as null)
    std::optional<std::string> templates_dir;
    std::string config_path;
};
KL_DECLARE_RECORD(ConfigStatusData);

void define(argparse::Command& cmd);

// Loads the configuration and, when initialized, probes the key with
// GET {base}/api/v1/templates?limit=1: 2xx valid, 4xx invalid, anything else
// (or no reply) undetermined.
ConfigStatusData collect_status(Context& ctx);

Answer run_status(Context& ctx, const Status& args);

}  // namespace config
}  // namespace kl::cli
