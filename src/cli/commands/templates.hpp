#pragma once
// `templates list|locate|check|identify`: templates of the catalogue.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

// templates
namespace templates {
struct ListArgs {
    CatalogSource source = CatalogSource::local;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace templates
struct LocateArgs {
    std::string species;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const LocateArgs&) const = default;
};
struct CheckArgs {
    std::string species;
    std::optional<std::filesystem::path> templates_dir;
    bool strict = false;
    bool json = false;
    bool operator==(const CheckArgs&) const = default;
};
struct IdentifyArgs {
    std::optional<std::filesystem::path> from_file;
    std::optional<std::string> from_image;
    std::optional<std::filesystem::path> templates_dir;
    bool json = false;
    bool operator==(const IdentifyArgs&) const = default;
};
using TemplatesCommand = std::variant<templates::ListArgs, LocateArgs, CheckArgs, IdentifyArgs>;
struct Templates {
    TemplatesCommand command;
    bool operator==(const Templates&) const = default;
};

namespace templates {
// `templates list` and `templates locate` print their own text or indented
// JSON envelope (--json; the global output option is not consulted) and
// answer shown. A species that cannot be located is printed as an error
// (envelope or "error: ..." on stderr) and then fails the command.
Answer run_list(Context& ctx, const ListArgs& args);
Answer run_locate(Context& ctx, const LocateArgs& args);
// `templates check` validates a species of the local catalogue and reports
// its findings and compliance (warnings count against it with --strict); a
// template that is not compliant still succeeds.
Answer run_check(Context& ctx, const CheckArgs& args);
// `templates identify` ranks the local templates by how well their image
// fits --from-image, or the first image of the compose file --from-file.
Answer run_identify(Context& ctx, const IdentifyArgs& args);
}  // namespace templates

}  // namespace kl::cli
