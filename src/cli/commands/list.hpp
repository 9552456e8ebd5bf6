#pragma once
// `list`: without a subcommand, the deployments that have a saved manifest,
// each with its live container status (a table for humans, an envelope with
// command "list" for machines); `list versions` and `list templates` query
// the catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

namespace list {
struct Versions {
    std::string species;
    std::optional<std::string> status;
    bool operator==(const Versions&) const = default;
};
struct Templates {
    TemplateSource source = TemplateSource::remote;
    std::uint32_t page = 1;
    std::uint32_t limit = 20;
    std::optional<std::string> search;
    std::optional<std::string> kingdom;
    std::optional<std::string> family;
    bool operator==(const Templates&) const = default;
};
}  // namespace list
using ListCommand = std::variant<list::Versions, list::Templates>;
struct List {
    std::optional<ListCommand> command;  // absent: the deployment list
    bool operator==(const List&) const = default;
};

namespace list {

void define(argparse::Command& cmd);

// The species a template id names: "tpl_<species>_<rest>" or the id itself.
std::string species_of_template(const std::string& template_id);

// The deployment list.
Answer run(Context& ctx, const List& args);

// The release history of one species in the server's catalogue, with the
// version it serves today. Envelope command "list.versions".
Answer run_versions(Context& ctx, const Versions& args);

// One page of the server's catalogue, or with `--source local` every
// template file of the configured templates directory (a file that does not
// read is a warning and is skipped; a directory that does not exist is an
// empty list). Envelope command "list.templates".
Answer run_templates(Context& ctx, const Templates& args);

}  // namespace list
}  // namespace kl::cli
