#pragma once
// `upgrade`: moves a deployment to a newer template version, with backup and rollback.

#include <string>

#include "cli/command.hpp"

namespace kl::cli {

struct Upgrade {
    std::string target;
    bool skip_backup = false;
    bool force = false;
    bool dry_run = false;
    bool operator==(const Upgrade&) const = default;
};

namespace upgrade {
void define(argparse::Command& cmd);
Answer run(Context& ctx, const Upgrade& args);
}  // namespace upgrade

}  // namespace kl::cli
