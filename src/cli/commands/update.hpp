#pragma once
// `update`: changes an existing deployment interactively.

#include <string>

#include "cli/command.hpp"

namespace kl::cli {

struct Update {
    std::string target;
    bool operator==(const Update&) const = default;
};

namespace update {
void define(argparse::Command& cmd);
Answer run(Context& ctx, const Update& args);
}  // namespace update

}  // namespace kl::cli
