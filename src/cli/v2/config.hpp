#pragma once
// `config status`: where config.yaml lives, whether the client is
// initialized, the API address, whether the server accepts the key, and the
// configured templates directory. Never changes the configuration and never
// fails on what the configuration or the server does.

#include <optional>
#include <string>
#include <string_view>

#include "output/format.hpp"
#include "records/record.hpp"

namespace kl::cli::v2 {

// The machine payload of `config status` (envelope command "config.status").
struct ConfigStatusData {
    bool initialized = false;
    std::optional<std::string> api_url;
    std::optional<bool> key_valid;  // none: the probe gave no verdict (written as null)
    std::optional<std::string> templates_dir;
    std::string config_path;
};
KL_RECORD(ConfigStatusData, "ConfigStatusData",
    KL_FIELD("initialized", initialized),
    KL_FIELD("api_url", api_url).omit_if_absent(),
    KL_FIELD("key_valid", key_valid),
    KL_FIELD("templates_dir", templates_dir).omit_if_absent(),
    KL_FIELD("config_path", config_path));

// Loads the configuration and, when initialized, probes the key with
// GET {base}/api/v1/templates?limit=1: 2xx valid, 4xx invalid, anything else
// (or no reply) undetermined.
ConfigStatusData collect_config_status();

int run_config_status(output::OutputFormat format);

}  // namespace kl::cli::v2
