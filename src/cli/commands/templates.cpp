#include "cli/commands/templates.hpp"

#include <fmt/core.h>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/commands/templates_output.hpp"
#include "cli/context.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fault.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"
#include "records/record.hpp"
#include "templates/candidates.hpp"
#include "templates/catalog_scan.hpp"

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

namespace templates {

namespace {

using ::kl::templates::CatalogEntry;

struct TemplatesListData {
    std::vector<CatalogEntry> templates;
};
KL_RECORD(TemplatesListData, "TemplatesListData", KL_FIELD("templates", templates));

struct TemplatesLocateData {
    std::string species;  // as typed
    std::string source = "local";
    std::string path;
    std::optional<std::string> url;  // always null: the catalogue is local
    std::string sha256;
};
KL_RECORD(TemplatesLocateData, "TemplatesLocateData",
          KL_FIELD("species", species),
          KL_FIELD("source", source),
          KL_FIELD("path", path),
          KL_FIELD("url", url),
          KL_FIELD("sha256", sha256));

// One indented JSON document and a line break on stdout.
void print_pretty(Context& ctx, const output::Envelope& envelope) { ctx.out.text(envelope.to_json_pretty() + "\n"); }

template <class T>
void print_record(Context& ctx, const char* command, const T& data) {
    print_success(ctx, command, records::to_yaml_value(data));
}

}  // namespace

void print_success(Context& ctx, const char* command, const records::YamlValue& data) {
    print_pretty(ctx, success_envelope(command, data).at(ctx.clock()));
}

kl::Error report_failure(Context& ctx, const char* command, bool json, output::ErrorCode code,
                         const std::string& message) {
    if (json) print_pretty(ctx, output::Envelope::error(command, output::OutputError::make(code, message)).at(ctx.clock()));
    else kl::write_stderr("error: " + message + "\n");
    return Error(message);
}

Answer run_list(Context& ctx, const ListArgs& args) {
    TemplatesListData data;
    if (args.source == CatalogSource::remote) {
        kl::write_stderr("warning: remote template source is not implemented yet; returning empty list\n");
    } else {
        data.templates = ::kl::templates::list_local_catalog(args.templates_dir);
        if (args.source == CatalogSource::both)
            kl::write_stderr("note: remote template source is not implemented yet; showing local only\n");
    }
    if (args.json) print_record(ctx, "templates.list", data);
    else ctx.out.text(::kl::templates::catalog_table(data.templates));
    return Answer::shown();
}

Answer run_locate(Context& ctx, const LocateArgs& args) {
    auto found = ::kl::templates::locate_template_by_slug(args.species, args.templates_dir);
    if (!found)
        throw report_failure(ctx, "templates.locate", args.json, output::ErrorCode::TemplateNotFound,
                             fmt::format("no local template found for species `{}`", args.species));
    TemplatesLocateData data{args.species, "local", ::kl::templates::display_path(found->path), std::nullopt,
                             kl::sha256_hex(found->bytes)};
    if (args.json) print_record(ctx, "templates.locate", data);
    else ctx.out.text(fmt::format("Template `{}` located at {} (sha256: {})\n", data.species, data.path, data.sha256));
    return Answer::shown();
}

}  // namespace templates

}  // namespace kl::cli
