#pragma once
// `upgrade`: moves one deployment to the template version the server serves
// now. A deployment of a local manifest is backed up, pulled, replaced
// (the previous container kept as "<name>_old" until the new one proves
// healthy) and recorded; a deploy-record instance is only planned.
//
// Every ending that reports a failure ends with exit status 1 after its
// output; the Docker work goes through the run's runtime.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/waits.hpp"
#include "output/output_error.hpp"
#include "docker/launch_config.hpp"
#include "update/snapshot.hpp"
#include "update/upgrade_data.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::prompt {
class Prompt;
}
namespace kl::api {
class ApiClient;
}

namespace kl::update {

struct UpgradeOptions {
    std::string target;
    bool skip_backup = false;
    bool force = false;
    bool dry_run = false;
};

struct UpgradeHost {
    docker::Runtime& docker;
    std::filesystem::path home;
    // json or yaml: no questions, no progress text, one envelope.
    bool machine = false;
    // Human text for stdout, and lines for stderr.
    std::function<void(std::string_view)> out = {};
    std::function<void(std::string_view)> err = {};
    prompt::Prompt* prompt = nullptr;
    // Loads the configuration and builds the server's client; its errors are
    // the command's.
    std::function<api::ApiClient()> api_client = {};
    std::function<kl::time::Timestamp()> clock = {};
    std::function<std::chrono::steady_clock::time_point()> monotonic = {};
    // The wait before the new container's health is judged, and the waits
    // of its judgement.
    std::function<void(std::chrono::milliseconds)> sleep = {};
    // How long those waits are.
    kl::Waits waits = {};
    // The image of the throw-away containers that copy volumes.
    std::string copy_image = "alpine";
};

// How the run ended: a success payload, an error object, or neither (the
// human text said it all); `plan` holds the dry run's document.
struct UpgradeResult {
    std::optional<UpgradeData> data;
    std::optional<output::OutputError> error;
    std::optional<std::string> plan;
    int status = 0;
};

// Throws kl::Error for the failures that are the command's own error (Docker
// cannot be asked, the configuration or the manifest cannot be read, a
// failed backup, a question that cannot be asked).
UpgradeResult run_upgrade(const UpgradeOptions& options, UpgradeHost& host);

// One published port of a snapshot, "PORT/PROTO=HOSTIP:HOSTPORT" with the
// host address as Docker prints it ("0.0.0.0", "::", or empty for every
// address, which gives no `bind`); a port is 1 to 65535 written as Docker
// writes it. Nothing for a token that does not read so.
std::optional<docker::PortMapping> parse_published_port(std::string_view token);

// The container that replaces the one `snapshot` describes: named as it,
// on `network`, restart "unless-stopped", its published ports with their
// protocols, the mounts that have a source (read-only kept), its
// environment, its labels (values holding "=" kept, kl_template_version set
// to `new_version` when it has one) and `image`.
docker::ContainerLaunchConfig replacement_config(const ContainerSnapshot& snapshot,
                                                 const std::vector<TypedMount>& mounts, const std::string& network,
                                                 const std::string& image, const std::string& new_version);

// Copies everything in volume `from` into `to` (a volume or a host path)
// with a throw-away container of `image`, where `to` is mounted at `mount`
// (`upgrade` names it /dest, the template upgrade /backup); whether the copy
// succeeded.
bool copy_volume_data(docker::Runtime& docker, const std::string& image, const std::string& from,
                      const std::string& to, const std::string& mount = "/dest");

}  // namespace kl::update
