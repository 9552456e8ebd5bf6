#pragma once
// `status`: the managed containers and their state.

#include "cli/command.hpp"

namespace kl::cli {

struct Status {
    bool operator==(const Status&) const = default;
};

}  // namespace kl::cli
