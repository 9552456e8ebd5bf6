#pragma once
// `self-update`: replaces the executable with a verified newer release.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace kl::cli {

struct SelfUpdate {
    std::optional<std::string> path;
    std::optional<std::string> url;
    bool force = false;
    std::string channel = "stable";
    bool rc = false;
    bool check = false;
    bool json = false;
    bool operator==(const SelfUpdate&) const = default;
};

namespace self_update {

void define(argparse::Command& cmd);

// Where self-update installs: the given path, else the running executable,
// else /opt/kestrolane/kestrolane.
std::filesystem::path resolve_self_binary(const std::optional<std::string>& path);

// The channel "rc" with --rc, else --channel; the installation path from
// resolve_self_binary; the release key of config.yaml unless only checking.
Answer run(Context& ctx, const SelfUpdate& args);

}  // namespace self_update

}  // namespace kl::cli
