#include "api/paths.hpp"

#include <cstdlib>
#include <optional>

#include "core/utf8.hpp"

namespace kl::api {

namespace {

// An environment value, or nullopt when unset or empty.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string home_dir() {
    // A value that is not UTF-8 cannot be shown or joined reliably: the
    // default home stands in for it.
    auto v = env_value("KESTROLANE_HOME");
    if (v && is_valid_utf8(*v)) return *v;
    return "/opt/kestrolane";
}

std::filesystem::path config_path() { return std::filesystem::path(home_dir()) / "config.yaml"; }

std::string state_root() { return env_value("KESTROLANE_STATE_ROOT").value_or("/opt/kestrolane"); }

std::string secrets_root() { return env_value("KESTROLANE_SECRETS_ROOT").value_or("/opt/kestrolane"); }

std::string adopted_root() { return env_value("KESTROLANE_ADOPTED_ROOT").value_or("/opt/kestrolane/adopted"); }

std::string cache_root() {
    if (auto v = env_value("KESTROLANE_CACHE_ROOT")) return *v;
    std::filesystem::path base;
    if (auto xdg = env_value("XDG_CACHE_HOME")) {
        base = *xdg;
    } else if (auto home = env_value("HOME")) {
        base = std::filesystem::path(*home) / ".cache";
    } else {
        base = ".cache";
    }
    return (base / "kestrolane" / "templates").string();
}

}  // namespace kl::api
