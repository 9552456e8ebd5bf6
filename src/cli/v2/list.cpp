#include "cli/v2/list.hpp"

#include "cli/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>

#include "core/error.hpp"
#include "manifest/container_probe.hpp"
#include "manifest/storage.hpp"
#include "output/envelope.hpp"
#include "output/print.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

namespace st = kl::style;
using kl::manifest::Presence;
using kl::output::OutputFormat;

namespace {

// The live status of a row: the container's state, "missing" when Docker
// says there is no such container, "unknown" when Docker cannot be asked.
std::string live_status(const std::string& container) {
    auto probe = kl::manifest::probe_container(container);
    switch (probe.presence) {
        case Presence::present: return probe.status;
        case Presence::absent: return "missing";
        case Presence::unknown: break;
    }
    return "unknown";
}

std::string coloured_status(const std::string& s, std::size_t width) {
    std::string padded = st::pad_right(s, width);
    if (s == "running") return st::green(padded);
    if (s == "exited") return st::red(padded);
    if (s == "paused") return st::yellow(padded);
    return st::dimmed(padded);
}

std::string rule(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u2500";
    return s;
}

// The envelope goes through the output layer; `out` other than stdout
// receives the same text (tests).
void print_envelope(const nlohmann::ordered_json& data, OutputFormat format, std::ostream& out) {
    auto envelope = kl::output::Envelope::success("list", data);
    if (&out == &std::cout) {
        kl::output::print_result(envelope, format);
        return;
    }
    if (format == OutputFormat::json)
        out << envelope.to_json() << "\n";
    else
        out << envelope.to_yaml();
}

}  // namespace

std::string species_of_template(const std::string& template_id) {
    static const std::string prefix = "tpl_";
    if (template_id.rfind(prefix, 0) != 0) return template_id;
    std::string rest = template_id.substr(prefix.size());
    return rest.substr(0, rest.find('_'));
}

int run_list(OutputFormat format, std::ostream& out) {
    auto entries = kl::manifest::list_manifests_with_status();

    if (format != OutputFormat::human) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& e : entries) {
            rows.push_back({{"container", e.container.name},
                            {"id", e.instance.id},
                            {"name", e.instance.name},
                            {"network", e.connection.network},
                            {"species", species_of_template(e.template_.id)},
                            {"status", live_status(e.container.name)},
                            {"template", e.template_.id}});
        }
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["deployments"] = std::move(rows);
        print_envelope(data, format, out);
        return 0;
    }

    out << st::bold_green("Active deployments:") << "\n\n";
    if (entries.empty()) {
        out << "  " << st::yellow("No deployments found.") << "\n\n";
        out << st::dimmed("Usage:") << "\n";
        out << "  kestrolane deploy --species mysql\n";
        out << "  kestrolane list templates    # see available templates\n";
        return 0;
    }
    out << fmt::format("{:<20} {:<12} {:<15} {:<12} {:<20}", "UID", "SPECIES", "CONTAINER", "STATUS", "NETWORK")
        << "\n";
    out << rule(80) << "\n";
    for (const auto& e : entries) {
        std::string status = live_status(e.container.name);
        out << st::cyan(st::pad_right(e.instance.id, 20)) << " "
            << st::pad_right(species_of_template(e.template_.id), 12) << " " << st::pad_right(e.container.name, 15)
            << " " << coloured_status(status, 12) << " " << st::pad_right(e.connection.network, 20) << "\n";
    }
    out << "\n" << st::dimmed("Commands:") << "\n";
    out << "  kestrolane update <species|uid>   # modify deployment\n";
    out << "  kestrolane manifests show <uid>   # show details\n";
    out << "  kestrolane list templates         # see available templates\n";
    return 0;
}

}  // namespace kl::cli::v2

namespace kl::cli {

int run_list_deployments(OutputFormat output) { return v2::run_list(output, std::cout); }

}  // namespace kl::cli
