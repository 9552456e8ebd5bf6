#pragma once
// One typed view of the proxy's dynamic directory: the HTTP routers,
// services and middlewares of every YAML file merged by name, each router
// knowing the file and managed header it came from.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edgewarden-core/dynamic.hpp"

namespace kl::edgewarden {

// Where configuration came from: a directory or file of the file provider,
// or (for snapshots built elsewhere) another provider.
struct Origin {
    enum class Provider : std::uint8_t { file, docker, internal };
    Provider provider = Provider::file;
    std::filesystem::path path;

    static Origin file(std::filesystem::path p) { return {Provider::file, std::move(p)}; }
    std::string_view provider_name() const;
};

struct ScannedFile {
    std::filesystem::path path;
    Origin origin;
    std::string sha256;  // 64 lower-case hex digits of the file's text
};

struct DynamicDirScan {
    Origin source;
    std::vector<ScannedFile> files;  // in the order they are to be loaded
};

// The parts of the proxy's static configuration the doctor reads; nothing in
// the program fills it yet, so the checks that need it pass over it.
struct StaticConfig {
    std::map<std::string, YamlValue> entry_points;
    std::map<std::string, YamlValue> certificates_resolvers;
    std::optional<std::string> log_level;
    std::optional<YamlValue> access_log;
};

struct Snapshot {
    DynamicConfig config;  // only the HTTP routers, services and middlewares
    std::optional<StaticConfig> static_config;
    std::map<std::filesystem::path, ScannedFile> files;
    std::vector<Origin> sources;
};

// The most a file of the proxy's may hold (a dynamic file, the ACME store):
// its container, or whoever can write its directories, writes them.
inline constexpr std::size_t host_file_max_bytes = std::size_t{64} << 20;

// The whole regular file at `path` as UTF-8 text, within
// host_file_max_bytes. Throws kl::Error with the cause alone: the system's
// error as os_error_text words it, "not a regular file", "larger than the
// 64 MiB allowed for this file", or "stream did not contain valid UTF-8".
std::string read_host_text(const std::filesystem::path& path);

// The header of a managed file, when its first lines carry all four keys.
std::optional<ManagedHeader> parse_managed_header(std::string_view text);

// Loads every file of the scan in order (a later file wins a repeated
// name). Files gone or no longer regular are skipped. Throws kl::Error: the
// file's path as context over "yaml: {}" or the read error.
Snapshot load_snapshot(const DynamicDirScan& scan);

}  // namespace kl::edgewarden
