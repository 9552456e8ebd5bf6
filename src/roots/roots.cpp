#include "roots/roots.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/utf8.hpp"

namespace kl::roots {

namespace fs = std::filesystem;

namespace {

// An environment value, or nullopt when unset, empty or not valid UTF-8: an
// empty root would silently make every path relative to the current
// directory, and one that is not UTF-8 cannot be shown or joined reliably.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !kl::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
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
    r.home = env_value("KESTROLANE_HOME").value_or("/opt/kestrolane");
    r.state = env_value("KESTROLANE_STATE_ROOT").value_or("/opt/kestrolane");
    r.secrets = env_value("KESTROLANE_SECRETS_ROOT").value_or("/opt/kestrolane");
    r.adopted = env_value("KESTROLANE_ADOPTED_ROOT").value_or("/opt/kestrolane/adopted");
    r.cache = cache_from_environment();
    return r;
}

}  // namespace kl::roots
