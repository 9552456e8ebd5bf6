#pragma once
// `daemon`: keeps the WebSocket connection to the server and serves its requests.

#include "cli/command.hpp"

namespace kl::cli {

struct Daemon {
    bool foreground = false;
    bool operator==(const Daemon&) const = default;
};

namespace daemon {
void define(argparse::Command& cmd);

// Loads the configuration, prints the banner and serves the server's
// WebSocket for as long as the process runs; returns only by throwing a
// start-up error (configuration, API address).
Answer run(Context& ctx, const Daemon& args);
}  // namespace daemon

}  // namespace kl::cli
