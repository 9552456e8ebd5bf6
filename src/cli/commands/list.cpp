/*
 * Answers three listings: active deployments, the template catalogue and the version history of
 * one species. Deployments come from the manifests joined with their Docker state; versions come
 * from the API; templates come from the API or from local YAML files. Each run function gathers
 * its data, then returns an Answer with a machine payload, a function that writes the human text,
 * or both. Remote templates in JSON take a path of their own that assembles the payload as text,
 * to keep memory use down on large pages.
 */
#include "cli/commands/list.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "api/catalog.hpp"
#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "argparse/argparse.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "cli/deploy_records_hint.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "output/style.hpp"
#include "output/table.hpp"
#include "output/text.hpp"
#include "records/record.hpp"
#include "templates/legacy_loader.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, list::Versions& r) {
    b.field(r.species, positional("species").with_help("Espécie (ex: `mysql`, `traefik`)"));
    b.field(r.status,
            option("status")
                .with_help("`history` (padrão: publicada + arquivada) | `published` | `all`")
                .with_long_help("`history` (padrão: publicada + arquivada) | `published` | `all`.\n\nO padrão traz o "
                                "histórico porque publicar ARQUIVA a versão anterior: \"publicadas\" é quase sempre "
                                "uma só, e o que interessa para escolher está nas arquivadas. `all` inclui revogadas, "
                                "que significam \"não use\"."));
}

template <class B>
void fields(B& b, list::Templates& r) {
    // `remote` is the default, so a plain `list templates` needs a loadable configuration and a
    // reachable API.
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
    b.field(r.page, option("page").with_default("1").with_help("Page number (1-based). Remote source only"));
    b.field(r.limit, option("limit").with_default("20").with_help(
                         "Items per page (capped at 100 by the server). Remote source only"));
    b.field(r.search, option("search").with_help(
                          "Case-insensitive search across species/name/description. Remote only"));
    b.field(r.kingdom, option("kingdom").with_help("Filter by kingdom (e.g. `applications`, `assets`). Remote only"));
    b.field(r.family, option("family").with_help("Filter by family (e.g. `CMS`, `database`). Remote only"));
}

KL_CLI_ARGS(list::Versions);
KL_CLI_ARGS(list::Templates);

namespace list {

namespace st = kl::style;
using kl::docker::Presence;

namespace {

// One deployment of the machine answer; keys in sorted order, as the
// listing has always written them.
struct DeploymentRow {
    std::string container;
    std::string id;
    std::string name;
    std::string network;
    std::string species;
    std::string status;
    std::string template_;
};
// The member is `template_` because `template` is a C++ keyword; the key written out has no
// underscore.
KL_RECORD(DeploymentRow, "DeploymentRow",
    KL_FIELD("container", container),
    KL_FIELD("id", id),
    KL_FIELD("name", name),
    KL_FIELD("network", network),
    KL_FIELD("species", species),
    KL_FIELD("status", status),
    KL_FIELD("template", template_));

struct DeploymentList {
    std::vector<DeploymentRow> deployments;
};
KL_RECORD(DeploymentList, "DeploymentList", KL_FIELD("deployments", deployments));

// The live status of a row, from the listing's one look at its container:
// the container's state; "missing" only when Docker says it has no such
// container; "unknown" whenever Docker could not be asked or did not answer
// (its client not installed, the engine down or silent). A Docker that did
// not answer never makes a container read as gone.
std::string live_status(const kl::manifest::ManifestSummary& row) {
    // There is no default label: `unknown` leaves the switch and shares the final return.
    switch (row.live) {
        case Presence::present: return row.state.status;
        case Presence::absent: return "missing";
        case Presence::unknown: break;
    }
    return "unknown";
}

using Paint = std::string (*)(std::string_view);

// Returns a function and not coloured text, so the table gets the plain cell and its paint
// separately. States not named here, such as "created", are dimmed.
Paint status_colour(const std::string& s) {
    if (s == "running") return st::green;
    if (s == "exited") return st::red;
    if (s == "paused") return st::yellow;
    return st::dimmed;
}

// The status cell of the human table: a container Docker says does not
// exist leaves it empty (the machine row says "missing").
std::string human_status(const std::string& status) { return status == "missing" ? std::string() : status; }

// `records_hint`: the line about instances with a deploy record, or "".
std::string human_text(const DeploymentList& list, const std::string& records_hint) {
    std::string out = st::bold_green("Active deployments:") + "\n\n";
    // With no rows, the records hint takes the place of the usage lines, so a user who has deploy
    // records is not told to start from scratch. With rows, the hint follows the command list.
    if (list.deployments.empty()) {
        out += "  " + st::yellow("No deployments found.") + "\n\n";
        if (!records_hint.empty()) return out + records_hint;
        out += st::dimmed("Usage:") + "\n";
        out += "  kestrolane deploy --species mysql\n";
        out += "  kestrolane list templates    # see available templates\n";
        return out;
    }
    output::Table table(
        {{"UID", 20}, {"SPECIES", 12}, {"CONTAINER", 15}, {"STATUS", 12}, {"NETWORK", 20}}, 80);
    // The colour is chosen from the raw status, while the cell text goes through human_status(),
    // which blanks "missing".
    for (const auto& d : list.deployments)
        table.add_row({{d.id, st::cyan},
                       {d.species},
                       {d.container},
                       {human_status(d.status), status_colour(d.status)},
                       {d.network}});
    out += table.render();
    out += "\n" + st::dimmed("Commands:") + "\n";
    out += "  kestrolane update <species|uid>   # modify deployment\n";
    out += "  kestrolane manifests show <uid>   # show details\n";
    out += "  kestrolane list templates         # see available templates\n";
    return out + records_hint;
}

// --- list templates --------------------------------------------------------

constinit kl::log::Logger list_log{"kestrolane::list"};

struct TemplateListPagination {
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::uint64_t total = 0;
    bool has_next = false;
};
KL_RECORD(TemplateListPagination, "TemplateListPagination",
    KL_FIELD("page", page),
    KL_FIELD("limit", limit),
    KL_FIELD("total", total),
    KL_FIELD("has_next", has_next));

struct TemplateListEntry {
    std::string species;
    std::string version;
    std::optional<std::string> kingdom;
    std::optional<std::string> family;
    std::optional<std::string> sector;
    std::string image;
    std::string description;
    bool is_singleton = false;
    bool featured = false;
};
KL_RECORD(TemplateListEntry, "TemplateListEntry",
    KL_FIELD("species", species),
    KL_FIELD("version", version),
    KL_FIELD("kingdom", kingdom),
    KL_FIELD("family", family),
    KL_FIELD("sector", sector),
    KL_FIELD("image", image),
    KL_FIELD("description", description),
    KL_FIELD("is_singleton", is_singleton),
    KL_FIELD("featured", featured));

struct TemplateListData {
    TemplateListPagination pagination;
    api::TemplatesFilters filters;  // the reply's, or the command's own for local files
    std::vector<TemplateListEntry> items;
};
KL_RECORD(TemplateListData, "TemplateListData",
    KL_FIELD("pagination", pagination),
    KL_FIELD("filters", filters),
    KL_FIELD("items", items));

// An absent reference stays null in the envelope, so it can be told from an empty name.
std::optional<std::string> ref_name(const std::optional<api::TaxonomyRef>& ref) {
    if (!ref) return std::nullopt;
    return ref->name;
}

// The latest version wins when the reply has one: version "8.0" with latest_version "8.4" shows
// "8.4".
std::string shown_version(const api::TemplateListItem& item) { return item.latest_version.value_or(item.version); }

// Every template file of `dir` in the order the directory gives them; a
// directory that does not exist is an empty list, one that cannot be listed
// is the command's error.
std::vector<api::TemplateListItem> local_templates(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<api::TemplateListItem> out;
    std::error_code ec;
    // A path that cannot be examined at all (missing, or under a directory
    // that cannot be searched) holds no templates; one that exists and
    // cannot be listed (a file, no read permission) is an error.
    const fs::file_status status = fs::status(dir, ec);
    // An early return with an empty list, which templates_text() answers with a hint on where to
    // add files.
    if (ec || !fs::exists(status)) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(fmt::format("failed to read {}: {}", dir.string(), ec.message()));
    // Uses the error_code form of increment, since a range-for would throw a filesystem_error
    // instead of the command's own Error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string ext = path.extension().string();
        // The match is case-sensitive and the walk does not enter subdirectories, so "mysql.YAML"
        // and "db/mysql.yml" are both passed over.
        if (ext == ".yml" || ext == ".yaml") {
            // The try covers a single file: one that fails to load is logged and skipped, and the
            // others are still listed.
            try {
                playbook::Template t = kl::templates::load_template_file(path);
                api::TemplateListItem item;
                item.species = t.taxonomy.species;
                item.version = t.template_.version;
                // Both version members get the file's one version, so shown_version() gives the
                // same answer whichever it picks.
                item.latest_version = t.template_.version;
                // A file has one text for the family, so it fills both members of the reference;
                // the kingdom is handled the same way. Sector and description are not set here,
                // and entry_of() later gives them as null and "".
                item.family = api::TaxonomyRef{t.taxonomy.family, t.taxonomy.family};
                item.kingdom = api::TaxonomyRef{t.taxonomy.kingdom, t.taxonomy.kingdom};
                item.image = t.defaults.image;
                out.push_back(std::move(item));
            } catch (const Error& e) {
                std::string reason = e.message();
                // Appends the chain from its second entry on, so one log line reads like "outer:
                // middle: inner".
                for (std::size_t i = 1; i < e.chain().size(); ++i) reason += ": " + e.chain()[i];
                list_log->warn("Failed to parse template {}: {}", path.string(), reason);
            }
        }
        if (ec) break;
    }
    // A failed increment leaves the iterator equal to the end, just as after the last file. Only
    // `ec` tells the two apart; without this test a partial list would pass for a whole one.
    if (ec) throw Error(fmt::format("failed to read {}: {}", dir.string(), ec.message()));
    return out;
}

// `dir` is used only for the hint shown when a local list is empty.
std::string templates_text(const std::vector<api::TemplateListItem>& items, bool local,
                           const std::filesystem::path& dir) {
    if (items.empty()) {
        std::string out = st::yellow("No templates available.") + "\n";
        if (local) out += fmt::format("\nAdd YAML template files to: {}\n", dir.string());
        return out;
    }
    std::string out = fmt::format("\n{} (source: {})\n", st::green("Available templates:"), local ? "local" : "remote");
    out += fmt::format("{:<12} {:<10} {:<15} {:<25}\n", "SPECIES", "VERSION", "FAMILY", "IMAGE");
    // 65 is the width of the header row: columns of 12, 10, 15 and 25 make 62, plus the three
    // spaces between them. Change it together with the columns.
    for (int i = 0; i < 65; ++i) out += "\u2500";
    out += "\n";
    // The coloured species cell is padded with st::pad_right, because the width in a format string
    // would count its escape codes; the plain cells use format widths.
    for (const auto& item : items) {
        // The catalogue's texts are shown with their control characters escaped.
        std::string family = item.family ? terminal_safe(item.family->name) : "-";
        out += fmt::format("{} {:<10} {:<15} {:<25}\n", st::pad_right(st::cyan(terminal_safe(item.species)), 12),
                           terminal_safe(shown_version(item)), family, terminal_safe(item.image));
    }
    out += fmt::format("\n{}\n", st::dimmed("Usage:"));
    out += "  kestrolane deploy --species mysql\n";
    out += "  kestrolane deploy --species redis --network blog\n";
    if (!local) out += "  kestrolane deploy --species mysql --source local  # use local templates\n";
    return out;
}

// --- list versions ---------------------------------------------------------

std::string e2e_cell(const std::optional<std::string>& test_status) {
    // The two known values are printed as they are, since they equal fixed literals here; other
    // text from the server is escaped first.
    if (!test_status) return st::dimmed("-");
    if (*test_status == "stable") return st::green(*test_status);
    if (*test_status == "insecure") return st::red(*test_status);
    return st::dimmed(terminal_safe(*test_status));
}

std::string released_cell(const std::optional<std::string>& released_at) {
    if (!released_at) return st::dimmed("-");
    // Keeps what stands before the 'T' of a timestamp, that is, its date. Without a 'T', find()
    // gives npos and substr() keeps the whole text.
    return st::dimmed(terminal_safe(released_at->substr(0, released_at->find('T'))));
}

// The server's texts, and the species typed, are shown with their control
// characters escaped.
std::string versions_text(const api::TemplateVersionsData& data, const std::string& typed_species) {
    // The typed species goes into the deploy hint at the end, while the heading shows the species
    // the server replied with.
    const std::string species = terminal_safe(typed_species);
    std::string out =
        fmt::format("\n{} {}\n\n", st::bold_green("Versões de"), st::bold_cyan(terminal_safe(data.species)));
    if (data.versions.empty()) return out + fmt::format("  {}\n\n", st::yellow("Nenhuma versão no histórico."));
    out += fmt::format("  {} {} {} {}\n", st::pad_right(st::dimmed("VERSÃO"), 12), st::pad_right(st::dimmed("STATUS"), 11),
                       st::pad_right(st::dimmed("E2E"), 11), st::dimmed("LIBERADA EM"));
    for (const api::TemplateVersionItem& v : data.versions) {
        // Without a current_version in the reply no row is marked, and the legend line below the
        // table is left out as well.
        const bool current = data.current_version && *data.current_version == v.version;
        // The coloured cells are padded as they are: with colour on, their
        // escape codes count toward the width.
        out += fmt::format("{} {:<12} {:<11} {:<11} {}\n", current ? "●" : " ",
                           current ? st::bold_cyan(terminal_safe(v.version)) : terminal_safe(v.version),
                           terminal_safe(v.status), e2e_cell(v.test_status),
                           released_cell(v.released_at));
    }
    out += "\n";
    if (data.current_version)
        out += fmt::format("  {} servida hoje: {}\n", st::cyan("●"), st::cyan(terminal_safe(*data.current_version)));
    out += fmt::format("  {} {}\n\n", st::dimmed("Implantar uma específica:"),
                       st::dimmed(fmt::format("kestrolane deploy --species {} --version <v>", species)));
    return out;
}

}  // namespace

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about, "kestrolane list              # show active deployments kestrolane list "
                                              "templates    # show available templates");
}

// Takes the part between "tpl_" and the next '_': "tpl_mysql_8" gives "mysql". With no second '_'
// the whole rest is kept, so "tpl_mysql" gives "mysql" too, and an id without the prefix, such as
// "custom", comes back unchanged.
std::string species_of_template(const std::string& template_id) {
    static const std::string prefix = "tpl_";
    if (template_id.rfind(prefix, 0) != 0) return template_id;
    std::string rest = template_id.substr(prefix.size());
    return rest.substr(0, rest.find('_'));
}

Answer run(Context& ctx, const List&) {
    DeploymentList list;
    for (const auto& e : kl::manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker)) {
        // The values are matched to DeploymentRow by position and are all strings, so reordering
        // its members would compile and silently swap columns. Keep both orders the same.
        list.deployments.push_back({e.container.name, e.instance.id, e.instance.name, e.connection.network,
                                    species_of_template(e.template_.id), live_status(e),
                                    e.template_.id});
    }
    // The payload is built at once, but the records hint is looked up inside the text function.
    // That function owns copies of the list and the home path, because it outlives this call.
    Answer answer = Answer::payload("list", records::to_yaml_value(list), [list, home = ctx.roots.home] {
        return human_text(list, deploy_records_hint(home));
    });
    answer.unprintable_context.clear();
    return answer;
}

Answer run_versions(Context& ctx, const Versions& args) {
    const api::Config config = api::load_config(ctx.roots);
    const api::ApiClient client = ctx.api_client(config);
    api::TemplateVersionsData data = client.fetch_template_versions(args.species, args.status);
    // Must come before the return: `data` is moved into the text function there, and a payload
    // built afterwards would be read from a moved-from object.
    records::YamlValue payload = records::to_yaml_value(data);
    return Answer::payload("list.versions", std::move(payload),
                           [data = std::move(data), species = args.species] { return versions_text(data, species); });
}

// What the envelope lists of a template.
TemplateListEntry entry_of(api::TemplateListItem&& item) {
    std::string version = shown_version(item);
    return {.species = std::move(item.species), .version = std::move(version), .kingdom = ref_name(item.kingdom),
            .family = ref_name(item.family), .sector = std::move(item.sector), .image = std::move(item.image),
            .description = std::move(item.description).value_or(""), .is_singleton = false, .featured = false};
}

// The envelope's compact JSON text of a record, as the envelope writes it.
template <class T>
std::string compact_text(const T& record) {
    // ordered_json keeps the keys in the order they were added; the plain json type would sort
    // them. remote_templates_json() depends on this to find `items` at the end.
    nlohmann::ordered_json value;
    records::to_json_value(record, value);
    return output::to_json_compact(value);
}

// A remote page in the json format. A page may hold hundreds of thousands
// of entries: each is written into the envelope's text as it is read, and
// no entry, no value of the page and no value of the envelope is held.
Answer remote_templates_json(const api::ApiClient& client, const api::TemplatesQuery& query) {
    // A reply may carry its entries under either of two lists. Which one counts is known only once
    // the page has been read, so both are collected, each as comma-separated objects without the
    // brackets.
    std::string from_items, from_templates;
    api::TemplatesPageResponse page = client.fetch_templates_page(query, [&](api::TemplateListItem&& item, bool in_items) {
        std::string& out = in_items ? from_items : from_templates;
        if (!out.empty()) out += ',';
        out += compact_text(entry_of(std::move(item)));
    });
    // The same choice as in run_templates(): `items` wins whenever the reply has it, even if it is
    // empty, and `templates` is the fallback.
    std::string& listed = page.items ? from_items : from_templates;
    // Swapping with a temporary gives the buffer back; clear() would keep its capacity.
    std::string().swap(page.items ? from_templates : from_items);
    TemplateListData data;
    const api::TemplatesPagination& p = page.pagination;
    // A limit of 0 counts as not given and per_page takes its place: limit 0 with per_page 20 is
    // reported as 20.
    data.pagination = {.page = p.page, .limit = p.limit != 0 ? p.limit : p.per_page, .total = p.total,
                       .has_next = p.has_next};
    data.filters = std::move(page.filters);
    // The entries are the data's last member: its empty list makes way for them.
    std::string text = compact_text(data);
    constexpr std::string_view no_entries = "[]}";
    // Guards the field order of TemplateListData: a field placed after `items` makes the text end
    // differently, and the splice below would then cut into the wrong value.
    if (!text.ends_with(no_entries)) throw Error("internal: the template list is not the last member of its data");
    // Cuts the three characters "[]}", so the text ends in `"items":`. The brackets, the entries
    // and the closing brace are then put back, giving `"items":[a,b]}`.
    text.resize(text.size() - no_entries.size());
    // Sized for the final text, so that appending the entries does not reallocate and briefly hold
    // two large copies.
    text.reserve(text.size() + listed.size() + no_entries.size());
    text += '[';
    text += listed;
    std::string().swap(listed);
    text += "]}";
    // Filled by hand because the data is finished JSON text; Answer::payload() would need it as a
    // value tree.
    Answer answer;
    answer.command = "list.templates";
    answer.data_json = std::make_shared<const std::string>(std::move(text));
    return answer;
}

Answer run_templates(Context& ctx, const Templates& args) {
    // Gates the progress lines below, so that the machine formats get no text ahead of their
    // envelope.
    const bool human = ctx.format == output::OutputFormat::human;
    const api::Config config = api::load_config(ctx.roots);
    const bool local = args.source == TemplateSource::local;
    std::filesystem::path dir;
    std::vector<api::TemplateListItem> items;
    TemplateListData data;
    if (local) {
        // `dir` stays empty for a remote source, where the text function does not use it.
        dir = api::config_templates_dir(ctx.roots, config);
        if (human) ctx.out.text(fmt::format("{} Loading templates from {}...\n", st::cyan("\u2192"), dir.string()));
        items = local_templates(dir);
        const auto count = static_cast<std::uint32_t>(items.size());
        // Local files come as one page: with 3 templates, limit and total are both 3 and has_next
        // is false. The page and limit typed by the user play no part.
        data.pagination = {.page = 1, .limit = count, .total = count, .has_next = false};
        // Reported as typed; local_templates() does not filter by them, in line with the "Remote
        // only" in their help.
        data.filters = {args.search, args.kingdom, args.family};
    } else {
        if (human) ctx.out.text(st::cyan("Fetching available templates from API...") + "\n");
        const api::ApiClient client = ctx.api_client(config);
        const api::TemplatesQuery query{.page = args.page, .limit = args.limit, .search = args.search,
                                        .kingdom = args.kingdom, .family = args.family};
        // Only json leaves here. Human output and the other machine formats read the whole page
        // into memory and go on below.
        if (ctx.format == output::OutputFormat::json) return remote_templates_json(client, query);
        api::TemplatesPageResponse page = client.fetch_templates_page(query);
        items = page.items ? std::move(*page.items) : std::move(page.templates);
        const api::TemplatesPagination& p = page.pagination;
        data.pagination = {.page = p.page, .limit = p.limit != 0 ? p.limit : p.per_page, .total = p.total,
                           .has_next = p.has_next};
        data.filters = std::move(page.filters);
    }
    // A page may hold hundreds of thousands of entries: only the form that
    // gets printed is built, and each entry leaves the reply's list as it
    // joins the envelope's.
    if (human)
        return Answer::payload("list.templates", records::YamlValue(),
                               [items = std::move(items), local, dir] { return templates_text(items, local, dir); });
    // Reserved once, so the growing vector does not reallocate while the source list is still
    // held.
    data.items.reserve(items.size());
    for (auto& item : items) {
        data.items.push_back(entry_of(std::move(item)));
        // Frees the strings entry_of() did not move out, such as the taxonomy names and the latest
        // version, entry by entry.
        item = {};
    }
    // Releases the emptied list's own storage before the payload tree is built.
    std::vector<api::TemplateListItem>().swap(items);
    records::YamlValue payload = records::to_yaml_value(data);
    // The payload now holds the content, so the records are dropped before the answer is made.
    data = {};
    // No text function is needed, as the human format has already returned above.
    return Answer::payload("list.templates", std::move(payload), nullptr);
}

}  // namespace list
}  // namespace kl::cli
