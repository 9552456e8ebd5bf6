/*
 * Answers `templates list` and `templates locate`, and holds the argument tables and the two
 * answer builders that `check` and `identify` use as well. A command collects its result in a
 * small record, converts it to a generic value, and passes that with a function for the human text
 * to success_answer. A species that is not found goes to failure_answer instead of being thrown,
 * so that --json still yields an envelope. No state is kept between calls.
 */
#include "cli/commands/templates.hpp"

#include <fmt/core.h>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/commands/templates_output.hpp"
#include "cli/context.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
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
    // The default must name the value that ListArgs::source is initialized with, as both describe
    // a run without the option.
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
    // The conflict is declared on both options, so giving both is refused while parsing. Giving
    // neither passes the parser, and run_identify answers that case with MissingRequired.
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

// Wraps the list so that the payload is an object with a `templates` key rather than a bare array.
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

}  // namespace

// `human` runs only without --json, and it runs before this function returns. That is why callers
// can pass lambdas that capture their locals by reference.
Answer success_answer(const char* command, bool json, const records::YamlValue& data,
                      std::function<std::string()> human) {
    if (!json) return Answer::text(human());
    Answer a = Answer::payload(command, data, nullptr);
    // Set on the answer itself because --json belongs to the command and has to take effect
    // whatever the global output format is.
    a.format = output::OutputFormat::json;
    a.indented = true;
    return a;
}

Answer failure_answer(const char* command, bool json, output::ErrorCode code, const std::string& message) {
    // Made once for both routes, so the run fails with the same message whether the user saw plain
    // text or an envelope.
    auto fail = std::make_shared<const kl::Error>(message);
    if (!json) {
        Answer a = Answer::shown();
        // The message names the species as it was typed.
        a.on_stderr("error: " + terminal_safe_lines(message) + "\n");
        a.then_fail = std::move(fail);
        return a;
    }
    Answer a = Answer::failure(command, output::OutputError::make(code, message), nullptr, std::move(fail));
    a.format = output::OutputFormat::json;
    a.indented = true;
    return a;
}

// `local` reads the catalogue, `both` reads it and adds a note, and `remote` reads nothing and
// yields an empty list with a warning. None of the three marks the run as failed.
Answer run_list(Context&, const ListArgs& args) {
    TemplatesListData data;
    std::string note;
    if (args.source == CatalogSource::remote) {
        note = "warning: remote template source is not implemented yet; returning empty list\n";
    } else {
        data.templates = ::kl::templates::list_local_catalog(args.templates_dir);
        if (args.source == CatalogSource::both)
            note = "note: remote template source is not implemented yet; showing local only\n";
    }
    Answer a = success_answer("templates.list", args.json, records::to_yaml_value(data),
                              [&] { return ::kl::templates::catalog_table(data.templates); });
    // The note travels on stderr, so under --json stdout still holds a single document that a
    // program can parse.
    if (!note.empty()) a.on_stderr(std::move(note));
    return a;
}

Answer run_locate(Context&, const LocateArgs& args) {
    auto found = ::kl::templates::locate_template_by_slug(args.species, args.templates_dir);
    if (!found)
        return failure_answer("templates.locate", args.json, output::ErrorCode::TemplateNotFound,
                              fmt::format("no local template found for species `{}`", args.species));
    // The braces fill the members in declaration order. Swapping two of the string members in the
    // struct would still compile and put values under the wrong keys. The digest covers the bytes
    // that the lookup returned, not a second read of the path.
    TemplatesLocateData data{args.species, "local", ::kl::templates::display_path(found->path), std::nullopt,
                             kl::sha256_hex(found->bytes)};
    return success_answer("templates.locate", args.json, records::to_yaml_value(data), [&] {
        return fmt::format("Template `{}` located at {} (sha256: {})\n", terminal_safe(data.species),
                           terminal_safe(data.path), data.sha256);
    });
}

}  // namespace templates

}  // namespace kl::cli
