#pragma once
// `template new`: writes a new template from an archetype scaffold.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

// template new
struct TemplateNewArgs {
    std::string archetype;
    std::string species;
    std::optional<std::filesystem::path> out_file;
    std::string version = "0.1.0";
    std::string family = "uncategorized";
    std::optional<std::string> repo;
    std::optional<std::string> image;
    std::uint16_t port = 8080;
    std::uint16_t listen_port = 5432;
    std::string data_path = "/data";
    std::optional<std::string> provision_action;
    bool operator==(const TemplateNewArgs&) const = default;
};
using TemplateScaffoldCommand = std::variant<TemplateNewArgs>;
struct TemplateArgs {
    TemplateScaffoldCommand command;
    bool operator==(const TemplateArgs&) const = default;
};

namespace template_cmd {
void define(argparse::Command& cmd);
}  // namespace template_cmd

}  // namespace kl::cli
