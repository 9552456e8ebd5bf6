#pragma once
// `validate`: checks a template against the bundled contract.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct ValidateArgs {
    std::string species;
    TemplateLoadSource source = TemplateLoadSource::local;
    TemplateChannel channel = TemplateChannel::stable;
    std::optional<std::filesystem::path> templates_dir;
    bool headless = false;
    bool json = false;
    OutputFormat output = OutputFormat::human;
    bool fix = false;
    bool offline = false;
    bool operator==(const ValidateArgs&) const = default;
};

namespace validate {
void define(argparse::Command& cmd);
}  // namespace validate

}  // namespace kl::cli
