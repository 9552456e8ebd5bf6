#pragma once
// `run`: executes a playbook action on a running container.

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct Run {
    std::string action;
    std::string target;
    std::vector<std::string> params;  // typed as --set / -s
    TemplateSource source = TemplateSource::remote;
    bool force = false;
    bool operator==(const Run&) const = default;
};

namespace run {
void define(argparse::Command& cmd);
}  // namespace run

}  // namespace kl::cli
