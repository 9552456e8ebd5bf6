#include "roots/roots.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// A root the operator may set to the empty value: that value is the working
// directory (every path built on it is relative to it), as for any other
// relative root; nullopt when unset or not valid UTF-8.
std::optional<std::string> root_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !kl::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The user's home: HOME when set, else the home of the user's entry in the
// password database.
std::optional<std::string> user_home() {
    if (auto home = env_value("HOME")) return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

fs::path cache_from_environment() {
    // Taken as it is, also when empty: the working directory, as any other
    // relative value makes the cache relative to it.
    if (auto v = root_value("KESTROLANE_CACHE_ROOT")) return *v;
    // A relative XDG_CACHE_HOME is invalid by its own rules: ignored.
    if (auto xdg = env_value("XDG_CACHE_HOME"); xdg && xdg->front() == '/')
        return fs::path(*xdg) / "kestrolane" / "templates";
    if (auto home = user_home()) return fs::path(*home) / ".cache" / "kestrolane" / "templates";
    return "/tmp/kestrolane/templates";
}

}  // namespace

Roots Roots::from_environment() {
    Roots r;
    r.home = env_value("KESTROLANE_HOME").value_or("/opt/kestrolane");
    r.state = root_value("KESTROLANE_STATE_ROOT").value_or("/opt/kestrolane");
    r.secrets = root_value("KESTROLANE_SECRETS_ROOT").value_or("/opt/kestrolane");
    r.adopted = root_value("KESTROLANE_ADOPTED_ROOT").value_or("/opt/kestrolane/adopted");
    r.cache = cache_from_environment();
    return r;
}

}  // namespace kl::roots
