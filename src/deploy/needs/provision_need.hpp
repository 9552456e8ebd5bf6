#pragma once
// Provisioning of one need: the running provider asset found (or the pinned
// one verified), its template fetched, the consumer's per-instance values
// rendered into the function's parameters with the consumer's uid and the
// provider's admin credential, and the provider's `on_provision` function
// run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/needs/asset_functions.hpp"
#include "playbook/v3/needs.hpp"
#include "playbook/v3/template.hpp"
#include "templates/catalog_client.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::eval {
struct EvalContext;
}

namespace kl::deploy::needs {

// Why a need could not be provisioned; the payload of the kl::Error whose
// message is the cause's own text.
struct AssetDispatchError {
    enum class Kind {
        asset_not_found,  // "no running asset matched class `C` with options [...]"
        no_on_provision,
        empty_on_provision,
        match,    // the asset registry's error
        catalog,  // the provider template could not be fetched
        function,
        eval,
        no_port_pool,
        port_allocation,
    };
    Kind kind = Kind::asset_not_found;
    // For Kind::function: which failure of the function.
    std::optional<AssetFunctionError::Kind> function_kind;
};

// The dispatch kind of an error provision_need threw; nullopt for any other.
const AssetDispatchError* dispatch_error(const kl::Error& e);

// The text of an AssetDispatchError::Kind::asset_not_found: "no running
// asset matched class `C` with options ["a", "b"]".
std::string asset_not_found_text(std::string_view class_name, const std::vector<std::string>& options);

// What one provisioning call is asked.
struct ProvisionRequest {
    std::string class_name;
    std::vector<std::string> options;
    playbook::v3::PerInstance per_instance;
    std::string consumer_uid;
    std::optional<std::filesystem::path> templates_dir;
    bool offline = false;
    std::optional<std::string> pin;
};

// Where provisioning reaches the host.
struct ProvisionHost {
    kl::docker::Runtime* docker = nullptr;
    std::filesystem::path adopted_root;
    std::filesystem::path secrets_root;
    kl::templates::CatalogOptions catalog;
};

struct ProvisionedNeed {
    playbook::v3::TemplateV3 provider_template;
    std::string asset_uid;
    std::string function_name;
    AssetFunctionOutput output;
    DiscoveredAsset asset;
    // Held only so the run can mask it in whatever it prints.
    std::string admin_credential;
};

// Throws kl::Error with an AssetDispatchError payload.
ProvisionedNeed provision_need(const ProvisionRequest& request, const kl::eval::EvalContext& ctx,
                               const ProvisionHost& host);

}  // namespace kl::deploy::needs
