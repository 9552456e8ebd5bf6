#pragma once
// `config.yaml` in the home directory (roots::Roots::config_file): loading
// it, writing it for `init`, and the directories that come from it.

#include <cstddef>
#include <filesystem>
#include <string>

namespace kl::roots {
struct Roots;
}

namespace kl::api {

struct Config;

// The largest config.yaml that is read: a few settings and a key.
inline constexpr std::size_t config_file_max_bytes = 256 * 1024;

// Reads and parses config.yaml (a regular file of at most
// config_file_max_bytes). Errors: "Failed to read config from {path}" over
// the system error, "not a regular file" or "larger than the 256 KiB allowed
// for this file"; "Failed to parse config file" over the reader's.
Config load_config(const roots::Roots& roots);

// The release-signing key: `release_public_key` of config.yaml, else the
// built-in key, also when there is no config.yaml. A config.yaml that exists
// but does not read fails as load_config does.
std::string configured_release_public_key(const roots::Roots& roots);

// Writes config.yaml for `init`: creates the home directory with its
// parents, then replaces the file atomically with mode 0600 from its first
// byte (it holds the API key). Errors: "Failed to create config directory:
// {dir}", "Failed to serialize config", "Failed to write config to {path}".
void write_config(const roots::Roots& roots, const Config& config);

// `templates_dir` as written when set, else `templates` under the home.
std::filesystem::path config_templates_dir(const roots::Roots& roots, const Config& config);

// KESTROLANE_DATA_ROOT when absolute (a warning and /data otherwise), else an
// absolute `data_root` of config.yaml (a warning and /data otherwise), else
// /data. An empty KESTROLANE_DATA_ROOT counts as unset.
std::string resolve_data_root(const roots::Roots& roots);

}  // namespace kl::api
