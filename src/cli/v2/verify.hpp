#pragma once
// `verify`: whether a deployed container matches its manifest and template,
// for one target or for every deployment (--all).

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace kl::cli {

struct Verify {
    std::optional<std::string> target;
    bool all = false;
    bool fix = false;
    bool verbose = false;
    bool operator==(const Verify&) const = default;
};

namespace verify {

void define(argparse::Command& cmd);

// --all, else the target; neither fails with "Please specify a target or use
// --all".
Answer run(Context& ctx, const Verify& args);

}  // namespace verify
}  // namespace kl::cli
