#pragma once
// The program's roots on disk, resolved from the environment on every use
// (nothing caches them, so tests and operators can point them elsewhere).

#include <filesystem>
#include <string>

namespace kl::api {

// KESTROLANE_HOME, else "/opt/kestrolane". A variable that is set but empty
// counts as unset: an empty home would silently make every path relative to
// the current directory. A value that is not valid UTF-8 counts as unset too.
std::string home_dir();

// `config.yaml` directly in the home directory.
std::filesystem::path config_path();

// KESTROLANE_STATE_ROOT, else "/opt/kestrolane" (the API key store lives here).
std::string state_root();
// KESTROLANE_SECRETS_ROOT, else "/opt/kestrolane" (per-instance secret files).
std::string secrets_root();
// KESTROLANE_ADOPTED_ROOT, else "/opt/kestrolane/adopted".
std::string adopted_root();
// KESTROLANE_CACHE_ROOT, else $XDG_CACHE_HOME/kestrolane/templates, else
// $HOME/.cache/kestrolane/templates.
std::string cache_root();

}  // namespace kl::api
