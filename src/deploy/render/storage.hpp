#pragma once
// A template's `storage` entries turned into the mounts of one container,
// and, when the deploy applies, the host side prepared: directories created
// and owned, configuration files written with their mode, certificate
// directories filled from the proxy's ACME store. Every host path lies under
// the instance's storage base, except a bind mount's own host path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/render/host.hpp"

namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct Storage;
struct Owner;
}  // namespace kl::playbook::v3

namespace kl::deploy {

struct ContainerSpec;

// Creates `path` and its missing parents (0777 before the umask; an existing
// directory is fine), then gives the last one to `owner`. A failed creation
// throws "criando diretório de storage `<path>`" over the system's text; a
// failed ownership change only warns.
void create_storage_dir(const std::filesystem::path& path, const std::optional<playbook::v3::Owner>& owner,
                        const std::function<void(std::string_view)>& warn);

// An octal permission text: leading zeros dropped, one leading '+' allowed,
// then only the digits 0 to 7, fitting 32 bits. Nothing when it is not one
// (a mode of zeros alone included).
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);

// Adds the mounts of the entries that apply to `component` (entries without
// a component apply to every container; without components every entry
// applies) to `spec`: its `volumes`, the first entries of its `tmpfs` and its
// `config_file_mounts`. An entry's `id` (volume, traefik_cert) and
// `component` (config_file) must be safe path components before any host
// path is built from them.
// Refuses (kl::Error naming the entry) a bind entry whose host_path is not
// absolute or has a ".." component: Docker would read it against nothing
// the operator chose, and its directory would be made relative to the
// caller's working directory.
void check_bind_host_paths(const std::vector<playbook::v3::Storage>& entries);

void add_storage_mounts(const std::vector<playbook::v3::Storage>& entries, const std::optional<std::string>& component,
                        const std::string& storage_base, const eval::EvalContext& ctx, const RenderHost& host,
                        ContainerSpec& spec);

}  // namespace kl::deploy
