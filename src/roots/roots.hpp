#pragma once
// Where the program keeps its state on this host. Each root comes from its
// environment variable, with a fixed default; a command resolves them once, at
// its start, and hands them down, so one run never sees two different homes
// and tests can point everything at a temporary directory.

#include <filesystem>

namespace kl::roots {

struct Roots {
    // KESTROLANE_HOME, else /opt/kestrolane: config.yaml, manifests/, templates/.
    // Set but empty counts as unset (an empty home would make every path
    // relative to the current directory), and so does a value that is not
    // valid UTF-8 (it could not be shown or joined reliably).
    std::filesystem::path home;
    // KESTROLANE_STATE_ROOT, else /opt/kestrolane: the API key store.
    std::filesystem::path state;
    // KESTROLANE_SECRETS_ROOT, else /opt/kestrolane: per-instance secret files.
    std::filesystem::path secrets;
    // KESTROLANE_ADOPTED_ROOT, else /opt/kestrolane/adopted.
    std::filesystem::path adopted;
    // KESTROLANE_CACHE_ROOT (valid UTF-8, also empty: the working directory), else an absolute
    // $XDG_CACHE_HOME/kestrolane/templates, else .cache/kestrolane/templates
    // under $HOME or the user's home in the password database, else
    // /tmp/kestrolane/templates: the template cache.
    std::filesystem::path cache;

    // <home>/config.yaml
    std::filesystem::path config_file() const { return home / "config.yaml"; }
    // <home>/manifests: one directory per instance.
    std::filesystem::path manifests() const { return home / "manifests"; }

    // Reads the variables now.
    static Roots from_environment();
};

}  // namespace kl::roots
