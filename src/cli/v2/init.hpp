#pragma once
// `init`: writes config.yaml in the home directory from the API address, the
// API key and an optional templates directory. Every run replaces the file.

#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "output/format.hpp"
#include "records/record.hpp"

namespace kl::cli::v2 {

// The machine payload of `init` (envelope command "init").
struct InitData {
    bool initialized = false;
    std::string api_url;
    std::string config_path;
    std::optional<std::string> templates_dir;
};
KL_RECORD(InitData, "InitData",
    KL_FIELD("initialized", initialized),
    KL_FIELD("api_url", api_url),
    KL_FIELD("config_path", config_path),
    KL_FIELD("templates_dir", templates_dir).omit_if_absent());

// Trims white space and trailing '/', puts "https://" in front of an address
// without a scheme; refuses an empty address and any scheme other than
// lower-case http:// or https://.
std::string normalise_api_url(std::string_view api_url);

// Returns the exit status (0); failures are thrown as kl::Error and nothing
// is printed for them here.
int run_init(const Init& args, output::OutputFormat format);

}  // namespace kl::cli::v2
