#pragma once
// `ask`: the inputs and configuration options of a species.

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct Ask {
    std::string species;
    std::optional<std::string> version;
    TemplateSource source = TemplateSource::remote;
    bool operator==(const Ask&) const = default;
};

namespace ask {
void define(argparse::Command& cmd);
}  // namespace ask

}  // namespace kl::cli
