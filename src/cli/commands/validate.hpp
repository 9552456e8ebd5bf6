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
// Loads, lints, parses and validates the species' template and prints the
// report; the status is 2 with an error finding, 1 with a warning, else 0.
// A template that cannot be loaded or parsed ends with status 2 in every
// output format.
Answer run(Context& ctx, const ValidateArgs& args);
}  // namespace validate

}  // namespace kl::cli
