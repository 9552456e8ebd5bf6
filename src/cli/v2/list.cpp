/*
 * Declares the arguments of two list subcommands and answers plain `list` itself. run reads the
 * saved manifests with their live status, flattens each into a DeploymentRow and builds the answer
 * from those rows twice: as a YAML value for machines and as a function that draws human_text.
 * Both views start from the same DeploymentList, so they agree on which deployments exist and in
 * what order.
 */
#include "cli/v2/list.hpp"

#include <vector>

#include "argparse/argparse.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "output/style.hpp"
#include "output/table.hpp"
#include "records/record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, list::Versions& r) {
    b.field(r.species, positional("species").with_help("Espécie (ex: `mysql`, `traefik`)"));
    // Has no with_default, unlike source, page and limit below: here `history` is named as the
    // default in the help text and not set by this line.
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
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
    // Defaults are written as text, the way an operator would type them, even for numbers.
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
    // run fills this struct by position, and the members are all strings. Swapping two of them
    // here without the same swap in run would still compile and put values under the wrong keys.
    std::string container;
    std::string id;
    std::string name;
    std::string network;
    std::string species;
    std::string status;
    std::string template_;
};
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

// The live status of a row, from the listing's one probe of its container:
// the container's state, "missing" when Docker says there is no such
// container, "unknown" when Docker could not be asked.
std::string live_status(const kl::manifest::ManifestSummary& row) {
    // Presence::unknown breaks out to the return below, so a probe that got no reply is not
    // reported as a missing container.
    switch (row.live) {
        case Presence::present: return row.state.status;
        case Presence::absent: return "missing";
        case Presence::unknown: break;
    }
    return "unknown";
}

using Paint = std::string (*)(std::string_view);

// Returns the painting function and not painted text, since a table cell takes its text and its
// colour separately. Statuses without a colour of their own, such as "missing" and "unknown", are
// dimmed.
Paint status_colour(const std::string& s) {
    if (s == "running") return st::green;
    if (s == "exited") return st::red;
    if (s == "paused") return st::yellow;
    return st::dimmed;
}

std::string human_text(const DeploymentList& list) {
    std::string out = st::bold_green("Active deployments:") + "\n\n";
    if (list.deployments.empty()) {
        out += "  " + st::yellow("No deployments found.") + "\n\n";
        out += st::dimmed("Usage:") + "\n";
        out += "  kestrolane deploy --species mysql\n";
        out += "  kestrolane list templates    # see available templates\n";
        return out;
    }
    output::Table table(
        {{"UID", 20}, {"SPECIES", 12}, {"CONTAINER", 15}, {"STATUS", 12}, {"NETWORK", 20}}, 80);
    // Cells are matched to the headings above by position, so a new column needs its cell at the
    // same place in this row.
    for (const auto& d : list.deployments)
        table.add_row({{d.id, st::cyan}, {d.species}, {d.container}, {d.status, status_colour(d.status)}, {d.network}});
    out += table.render();
    out += "\n" + st::dimmed("Commands:") + "\n";
    out += "  kestrolane update <species|uid>   # modify deployment\n";
    out += "  kestrolane manifests show <uid>   # show details\n";
    out += "  kestrolane list templates         # see available templates\n";
    return out;
}

}  // namespace

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about, "kestrolane list              # show active deployments kestrolane list "
                                              "templates    # show available templates");
}

// "tpl_mysql_8" loses its prefix, leaving "mysql_8", and is cut at the next underscore to "mysql".
// With no second underscore find returns npos and the whole rest is kept, so "tpl_mysql" gives
// "mysql" too. A species can't contain an underscore itself: "tpl_my_sql_8" gives "my".
std::string species_of_template(const std::string& template_id) {
    static const std::string prefix = "tpl_";
    if (template_id.rfind(prefix, 0) != 0) return template_id;
    std::string rest = template_id.substr(prefix.size());
    return rest.substr(0, rest.find('_'));
}

Answer run(Context& ctx, const List&) {
    DeploymentList list;
    for (const auto& e : kl::manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker)) {
        list.deployments.push_back({e.container.name, e.instance.id, e.instance.name, e.connection.network,
                                    species_of_template(e.template_.id), live_status(e),
                                    e.template_.id});
    }
    // The lambda holds its own copy of the list, so the text can still be drawn after run has
    // returned and the local is gone.
    return Answer::payload("list", records::to_yaml_value(list), [list] { return human_text(list); });
}

}  // namespace list
}  // namespace kl::cli
