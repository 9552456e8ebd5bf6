#pragma once
// Docker made usable before `apply` deploys anything: when the engine does
// not answer, the installer ("implant") found in the home directory's `bin`
// is run as root through sudo to install it; without one, the server is asked
// whether an implant exists for this platform and the operator is told how to
// install Docker by hand. Nothing is downloaded.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kl::docker {
class Runtime;
}
namespace kl::api {
class ApiClient;
}

namespace kl::server_ops {

// "kestrolane-implant-<os>-<arch>" for this host's platform.
std::string implant_file_name();

// Returns when Docker answers at the end; throws kl::Error otherwise.
// Every line it shows goes to `print` (whole lines, ending in '\n').
void ensure_docker_via_implant(docker::Runtime& docker, const api::ApiClient& client,
                               const std::filesystem::path& home,
                               const std::function<void(std::string_view)>& print);

}  // namespace kl::server_ops
