#include "cli/commands/templates.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

namespace {
const char* const kCatalogRootHelp = "Override the local catalog root";
}  // namespace

template <class B>
void fields(B& b, templates::ListArgs& r) {
    b.field(r.source, option("source").with_default("local").with_help("Where to look for templates"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, LocateArgs& r) {
    b.field(r.species, positional("species").with_help("Species slug (e.g. `memos`, `mariadb`)"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, CheckArgs& r) {
    b.field(r.species, positional("species").with_help("Species slug to validate"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.strict, option("strict").with_help("Treat warnings as failures (compliant=false when any warning present)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, IdentifyArgs& r) {
    b.field(r.from_file, option("from_file").conflicts("from_image").with_help(
                             "Path to a docker-compose.yml to identify (first `image:` is used)"));
    b.field(r.from_image, option("from_image").conflicts("from_file").with_help(
                              "Container image reference to identify (e.g. `mariadb:11`)"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

KL_CLI_ARGS(templates::ListArgs);
KL_CLI_ARGS(LocateArgs);
KL_CLI_ARGS(CheckArgs);
KL_CLI_ARGS(IdentifyArgs);

}  // namespace kl::cli
