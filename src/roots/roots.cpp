#include "roots/roots.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/utf8.hpp"

namespace kl::roots {

namespace fs = std::filesystem;

namespace {

// An environment value, or nullopt when unset or empty.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path home_from_environment() {
    auto v = env_value("KESTROLANE_HOME");
    if (v && kl::is_valid_utf8(*v)) return *v;
    return "/opt/kestrolane";
}

fs::path cache_from_environment() {
    if (auto v = env_value("KESTROLANE_CACHE_ROOT")) return *v;
    fs::path base;
    if (auto xdg = env_value("XDG_CACHE_HOME")) {
        base = *xdg;
    } else if (auto home = env_value("HOME")) {
        base = fs::path(*home) / ".cache";
    } else {
        base = ".cache";
    }
    return base / "kestrolane" / "templates";
}

}  // namespace

Roots Roots::from_environment() {
    Roots r;
    r.home = home_from_environment();
    r.state = env_value("KESTROLANE_STATE_ROOT").value_or("/opt/kestrolane");
    r.secrets = env_value("KESTROLANE_SECRETS_ROOT").value_or("/opt/kestrolane");
    r.adopted = env_value("KESTROLANE_ADOPTED_ROOT").value_or("/opt/kestrolane/adopted");
    r.cache = cache_from_environment();
    return r;
}

}  // namespace kl::roots
