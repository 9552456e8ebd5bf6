#pragma once
// The functions a provider asset publishes in its template's `provides`
// section, and how one of them runs for a consumer: its parameters
// completed and checked, its placeholders expanded, the docker command run
// and the KEY=VALUE lines it printed taken as its returned values. Also the
// provider's admin credential and its other persisted secrets.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/needs/asset_registry.hpp"

namespace kl {
class Error;
}
namespace kl::playbook::v3 {
struct TemplateV3;
}
namespace kl::docker {
class Runtime;
}

namespace kl::deploy::needs {

// Parameter name -> value, in name order.
using FunctionParams = std::map<std::string, std::string>;

struct AssetFunctionOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::map<std::string, std::string> returns;
    std::int32_t exit_code = 0;
};

// Why a function could not run; the payload of the kl::Error whose message
// is message().
struct AssetFunctionError {
    enum class Kind {
        function_not_found,  // detail: what is missing
        missing_parameter,   // detail: the parameter
        invalid_parameter,   // detail: the parameter, type: its declared type
        docker_failed,       // exit_code, detail: docker's error output
        spawn_failed,        // detail: the system's error
        refused,             // detail: why the program would not ask Docker
        http_not_implemented,
    };
    Kind kind = Kind::function_not_found;
    std::string detail;
    std::string type;
    std::int32_t exit_code = 0;

    std::string message() const;
    kl::Error to_error() const;
};

// Replaces, one after another and each over the result of the previous one,
// the asset's ${self.container.name}, ${self.container.network},
// ${self.admin_credentials} and ${self.species}, then for each parameter in
// name order ${<name>} and ${param_<name>}. Anything else stays as written.
std::string expand_function_text(std::string_view text, const DiscoveredAsset& asset,
                                 std::string_view admin_credential, const FunctionParams& params);

// The KEY=VALUE lines of a function's output: trimmed, blank and "#" lines
// skipped, split at the first "=", keys of ASCII letters, digits and "_"
// only; a later key replaces an earlier one.
std::map<std::string, std::string> parse_function_returns(std::string_view stdout_text);

// Runs the function `name` of `tpl` for `asset`: parameters completed from
// their defaults (a required one must be given) and checked against their
// declared type, argv and target expanded, then an exec into the target or
// a throw-away container of the target image, through `docker` within ten
// minutes: the Engine API when the engine answers, so the expanded
// arguments (credentials among them) never show in the host's process list,
// else its command line (`docker exec`, `docker run --rm`). Throws kl::Error
// with an AssetFunctionError: docker_failed with the function's exit code
// and error output (1 when Docker refuses, -1 without an answer in time),
// spawn_failed when the docker executable cannot start.
AssetFunctionOutput invoke_asset_function(const playbook::v3::TemplateV3& tpl, const std::string& name,
                                          const FunctionParams& params, const DiscoveredAsset& asset,
                                          std::string_view admin_credential, kl::docker::Runtime& docker);

// The asset's admin credential: the secret its `admin_credentials` export
// names, read from the asset's own secret store.
std::string resolve_admin_credential(const playbook::v3::TemplateV3& tpl, const std::string& asset_uid,
                                     const std::filesystem::path& secrets_root);

// A persisted secret of the asset instance; throws kl::Error "secret `X` was
// never persisted for asset `U` ..." or "I/O error reading secret ...".
std::string require_asset_secret(const DiscoveredAsset& asset, const std::string& name,
                                 const std::filesystem::path& secrets_root);

}  // namespace kl::deploy::needs
