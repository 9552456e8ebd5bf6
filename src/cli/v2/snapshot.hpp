#pragma once
// `snapshot`: a compact JSON view of the containers for periodic collection.

#include "cli/command.hpp"

namespace kl::cli {

struct Snapshot {
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};

namespace snapshot {
void define(argparse::Command& cmd);
}  // namespace snapshot

}  // namespace kl::cli
