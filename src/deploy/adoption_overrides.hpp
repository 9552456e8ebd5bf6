#pragma once
// What an adopted container keeps of its own when the instance is deployed
// again: the adoption record lists environment values, mounts, networks and
// the image repository or tag where the container departed from its
// template, and the rendered spec takes them over instead of reverting them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::manifest {
struct Overrides;
}

namespace kl::deploy {

struct ContainerSpec;

// Applies `overrides` to `spec` in place: environment entries (a value the
// record holds, else the instance secret of that name under
// `secrets_root`), then mounts (replacing the first volume that ends with
// ":<target>", else appended), then networks the spec lacks, then the image
// repository and tag. Never fails: an environment entry whose secret is
// missing or unreadable keeps the template's value and is named in a line
// given to `warn`. Returns the values taken from the secret store: secrets,
// which whatever shows the spec must mask.
std::vector<std::string> apply_adoption_overrides(ContainerSpec& spec, const kl::manifest::Overrides& overrides,
                              std::string_view instance_uid, const std::filesystem::path& secrets_root,
                              const std::function<void(std::string_view)>& warn);

}  // namespace kl::deploy
