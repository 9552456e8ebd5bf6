#pragma once
// `self-update`: replaces the installed executable with the current release
// of a channel, verified against the release-signing key and tried once with
// `--version` before it goes in; or, with `check`, only asks the release host
// whether the release is there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "self_update/probe.hpp"

namespace kl {
class Error;
}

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

// Where a run's human lines go as it works: the lines before each wait (the
// release host's answer, the download, the trial run and installation), so
// the operator sees what the run is doing while it does it.
using Progress = std::function<void(std::string_view)>;

// What a run leaves to show once it is over.
struct Outcome {
    // The human lines after the last wait: how the run ended.
    std::string text;
    // With `json`, the SelfUpdateReport line; empty without it and for a
    // failure that has no report.
    std::string report;
    // Why the run failed (a check answered outside 2xx included), shown
    // after `text` and `report`; null when it succeeded.
    std::shared_ptr<const kl::Error> failure;
};

// The human lines are for stdout, or for stderr with `json`, which reports
// on stdout. A kl::Error ends the run as the outcome's failure, after the
// "failed" report where there is one; nothing else is caught.
Outcome run_self_update(const Options& options, const Progress& progress);

}  // namespace kl::self_update
