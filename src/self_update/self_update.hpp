#pragma once
// `self-update`: replaces the installed executable with the current release
// of a channel, verified against the release-signing key and tried once with
// `--version` before it goes in; or, with `check`, only asks the release host
// whether the release is there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "self_update/probe.hpp"

namespace kl::self_update {

struct Options {
    std::filesystem::path install_path;
    std::optional<std::string> url;  // replaces the release host
    std::string channel = "stable";  // "rc" selects release candidates
    bool force = false;              // install even when not newer
    bool check = false;
    bool json = false;               // the report on stdout, human lines on stderr
    std::string release_public_key;  // the public-key file's text
    // How long a `--version` run of the new executable may take.
    std::chrono::milliseconds version_run_limit = kVersionRunLimit;
};

// Human lines go to stdout, or to stderr with `json`, which prints one
// SelfUpdateReport line on stdout. Throws kl::Error when the run fails (a
// check answered outside 2xx included), after the "failed" report where
// there is one.
void run_self_update(const Options& options);

}  // namespace kl::self_update
