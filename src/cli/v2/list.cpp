#include "cli/v2/list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "core/error.hpp"
#include "manifest/container_probe.hpp"
#include "manifest/storage.hpp"
#include "manifest/timestamps.hpp"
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

// --- interim envelope writer, replaced by the output library's print_result

bool yaml_needs_quotes(const std::string& s) {
    static const char* words[] = {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                                  "FALSE", ".inf", ".Inf", ".INF", "-.inf", "+.inf", ".nan", ".NaN", ".NAN"};
    for (const char* w : words)
        if (s == w) return true;
    bool numeric = !s.empty();
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E' || c == 'x' || c == 'o' || c == 'b'))
            numeric = false;
    if (numeric && s.find_first_of("0123456789") != std::string::npos) {
        std::size_t dots = std::count(s.begin(), s.end(), '.');
        if (dots <= 1) return true;
    }
    if (std::string("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string::npos) return true;
    if (s.front() == ' ' || s.back() == ' ') return true;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
    return false;
}

std::string yaml_scalar(const nlohmann::json& v) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (!yaml_needs_quotes(s)) return s;
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    }
    return v.dump();
}

void yaml_value(const nlohmann::json& v, int indent, std::string& out);

void yaml_entries(const nlohmann::json& v, int indent, std::string& out) {
    std::string pad(indent, ' ');
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            out += pad + yaml_scalar(it.key()) + ":";
            yaml_value(*it, indent, out);
        }
    } else {
        for (const auto& item : v) {
            out += pad + "-";
            if (item.is_object() && !item.empty()) {
                std::string inner;
                yaml_entries(item, indent + 2, inner);
                out += " " + inner.substr(indent + 2);
            } else {
                yaml_value(item, indent, out);
            }
        }
    }
}

void yaml_value(const nlohmann::json& v, int indent, std::string& out) {
    if (v.is_object() && !v.empty()) {
        out += "\n";
        yaml_entries(v, indent + 2, out);
    } else if (v.is_array() && !v.empty()) {
        out += "\n";
        yaml_entries(v, indent, out);
    } else if (v.is_object()) {
        out += " {}\n";
    } else if (v.is_array()) {
        out += " []\n";
    } else {
        out += " " + yaml_scalar(v) + "\n";
    }
}

void print_envelope(const std::string& command, const nlohmann::json& data, OutputFormat format,
                    std::ostream& out) {
    nlohmann::ordered_json env;
    env["success"] = true;
    env["timestamp"] = kl::manifest::rfc3339_now(kl::manifest::UtcSuffix::z);
    env["schema_version"] = "2.0";
    env["client"] = {{"name", "kestrolane"}, {"version", "0.67.0"}};
    env["command"] = command;
    if (format == OutputFormat::json) {
        env["data"] = data;
        out << env.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        return;
    }
    // Walk the ordered envelope here: nlohmann::json would sort its keys.
    std::string text;
    for (auto it = env.begin(); it != env.end(); ++it) {
        text += it.key() + ":";
        yaml_value(nlohmann::json(*it), 0, text);
    }
    text += "data:";
    yaml_value(data, 0, text);
    out << text;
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
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& e : entries) {
            rows.push_back({{"container", e.container.name},
                            {"id", e.instance.id},
                            {"name", e.instance.name},
                            {"network", e.connection.network},
                            {"species", species_of_template(e.template_.id)},
                            {"status", live_status(e.container.name)},
                            {"template", e.template_.id}});
        }
        print_envelope("list", nlohmann::json{{"deployments", rows}}, format, out);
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
