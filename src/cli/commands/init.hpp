#pragma once
// `init`: writes config.yaml in the home directory from the API address, the
// API key and an optional templates directory. Every run replaces the file.

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "records/record_fwd.hpp"

namespace kl::cli {

struct Init {
    std::string api_url;
    std::string api_key;
    std::optional<std::string> templates_dir;
    bool operator==(const Init&) const = default;
};

namespace init {

// The machine payload (envelope command "init").
struct InitData {
    bool initialized = false;
    std::string api_url;
    std::string config_path;
    std::optional<std::string> templates_dir;
};
KL_DECLARE_RECORD(InitData);

// Trims white space and trailing '/', puts "https://" in front of an address
// without a scheme; refuses an empty address and any scheme other than
// lower-case http:// or https://.
std::string normalise_api_url(std::string_view api_url);

// Failures are thrown as kl::Error; nothing is printed for them here.
Answer run(Context& ctx, const Init& args);

}  // namespace init
}  // namespace kl::cli
