#pragma once
// `apply`: deploys every asset of the server manifest.

#include "cli/command.hpp"

namespace kl::cli {

struct Apply {
    bool operator==(const Apply&) const = default;
};

}  // namespace kl::cli
