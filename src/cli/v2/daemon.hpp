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
}  // namespace daemon

}  // namespace kl::cli
