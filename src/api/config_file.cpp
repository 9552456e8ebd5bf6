#include "api/config_file.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "api/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "roots/roots.hpp"

namespace kl::api {

namespace fs = std::filesystem;

namespace {

std::string read_config_text(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw Error("Is a directory (os error 21)");
    auto read = read_regular_file(path, config_file_max_bytes);
    if (!read) throw Error(std::strerror(ENOENT));
    std::string text = std::move(*read);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Config load_config(const roots::Roots& roots) {
    fs::path path = roots.config_file();
    std::string text =
        with_context(fmt::format("Failed to read config from {}", path.string()), [&] { return read_config_text(path); });
    return with_context("Failed to parse config file", [&] { return Config::from_yaml(text); });
}

std::string configured_release_public_key(const roots::Roots& roots) {
    std::error_code ec;
    if (fs::symlink_status(roots.config_file(), ec).type() == fs::file_type::not_found)
        return std::string(kReleasePublicKey);
    Config config = load_config(roots);
    return config.release_public_key.value_or(std::string(kReleasePublicKey));
}

void write_config(const roots::Roots& roots, const Config& config) {
    fs::path path = roots.config_file();
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error(ec.message()).context(fmt::format("Failed to create config directory: {}", dir.string()));
    }
    std::string text = with_context("Failed to serialize config", [&] { return config.to_yaml(); });
    // The file holds the API key: a temporary file created 0600 in the same
    // directory, synced, then renamed over the target, so the key is never
    // readable by others and the file is never half-written.
    try {
        write_file_atomic(path, text, 0600);
    } catch (const Error& e) {
        // The file layer names its step and the temporary file beside the
        // target; under this context the cause is the system's text alone,
        // as for every other step here.
        throw file_cause(e).context(fmt::format("Failed to write config to {}", path.string()));
    }
}

fs::path config_templates_dir(const roots::Roots& roots, const Config& config) {
    if (config.templates_dir) return fs::path(*config.templates_dir);
    return roots.home / "templates";
}

std::string resolve_data_root(const roots::Roots& roots) {
    // The data root is the source side of bind mounts: a relative value would
    // make docker read it as a named volume, so only an absolute path counts.
    // An empty value counts as unset, as for every other KESTROLANE_* root; a
    // value that is not UTF-8 is ignored.
    const char* env = std::getenv("KESTROLANE_DATA_ROOT");
    if (env && *env && kl::is_valid_utf8(env)) {
        if (env[0] == '/') return env;
        std::fprintf(stderr,
                     "warning: KESTROLANE_DATA_ROOT=`%s` is not an absolute path (docker would treat it as a named "
                     "volume); falling back to /data\n",
                     kl::terminal_safe(env).c_str());
        return "/data";
    }
    Config config;
    try {
        config = load_config(roots);
    } catch (const Error&) {
        // No usable config.yaml: the data root falls back to its default.
        return "/data";
    }
    if (!config.data_root) return "/data";
    if (!config.data_root->empty() && (*config.data_root)[0] == '/') return *config.data_root;
    std::fprintf(stderr, "warning: data_root=`%s` no config.yaml não é um path absoluto; usando /data\n",
                 kl::terminal_safe(*config.data_root).c_str());
    return "/data";
}

}  // namespace kl::api
