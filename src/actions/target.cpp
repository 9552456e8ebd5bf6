#include "actions/target.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/template.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "records/record.hpp"
#include "roots/roots.hpp"
#include "templates/legacy_loader.hpp"

namespace kl::actions {

namespace {

// What docker printed on standard output, decoded; queries are bounded so a
// hung engine cannot hold the command.
std::string docker_stdout(docker::Runtime& docker, const std::vector<std::string>& args) {
    return utf8_lossy(docker.run_command_line(args, docker::CallLimits::query).out);
}

// The label of the container named exactly `container` (or of that full
// id): Docker would read a name no container has as a prefix of some other
// container's id, and take that one's label.
std::optional<std::string> label_of(docker::Runtime& docker, const std::string& container, const char* label) {
    // A label is any text: the white space trimmed is Unicode's, not only
    // ASCII's.
    std::string value(kl::trim_unicode_whitespace(
        docker.docker_inspect_format(container, std::string("{{index .Config.Labels \"") + label + "\"}}")));
    if (value.empty() || value == "<no value>") return std::nullopt;
    return value;
}

std::optional<std::string> species_label(docker::Runtime& docker, const std::string& container) {
    if (auto s = label_of(docker, container, "kl_type")) return s;
    return label_of(docker, container, "qvr.labels/species");
}

}  // namespace

std::string escape_name_filter(const std::string& text) {
    static constexpr std::string_view meta = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (meta.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string detect_target_species(docker::Runtime& docker, const std::string& target) {
    if (auto s = species_label(docker, target)) return *s;

    std::string listing = docker_stdout(
        docker, {"ps", "-a", "--filter", "name=^" + escape_name_filter(target) + "_", "--format", "{{.Names}}"});
    for (const std::string& line : kl::split_lines(listing)) {
        if (docker::trim(line).empty()) continue;
        // Only the first listed name is asked about.
        if (auto s = species_label(docker, line)) return *s;
        break;
    }

    std::size_t us = target.rfind('_');
    if (us != std::string::npos && us > 0) return target.substr(0, us);
    throw kl::Error(fmt::format("Could not determine species for container '{}'", kl::terminal_safe(target)));
}

TargetTemplate resolve_target_template(docker::Runtime& docker, const std::string& target, const api::Config& config,
                                       const roots::Roots& roots, ActionSource source,
                                       const ClientFactory& client) {
    TargetTemplate out;
    try {
        out.species = detect_target_species(docker, target);
    } catch (const kl::Error&) {
        // Detection is a convenience: the target stands for the species.
        out.species = target;
    }

    if (source == ActionSource::remote) {
        api::ApiClient api = client(config);
        api::TemplateFetch fetched = api.fetch_template(out.species, std::nullopt);
        if (fetched.kind == api::TemplateFetch::Kind::multiple_versions) return out;
        for (const api::JsonBox& item : fetched.template_.actions) {
            try {
                out.actions.push_back(playbook::ActionSpec::from_json_value(item.get()));
            } catch (const kl::Error&) {
                // A definition this program cannot read is not one it can
                // run or list; the others stay.
            }
        }
        return out;
    }

    std::filesystem::path dir = api::config_templates_dir(roots, config);
    std::optional<playbook::Template> loaded;
    try {
        templates::TemplateLookup found = templates::load_template_by_species(dir, out.species, std::nullopt);
        if (auto* t = std::get_if<playbook::Template>(&found)) loaded = std::move(*t);
    } catch (const kl::Error&) {
        // No template (or none that loads) is no actions: `run` then says the
        // action is not found, `actions list` lists none.
    }
    if (!loaded) return out;

    // The definitions go through the template's own writer and the value
    // reader, so what is listed or run is what the template writes.
    records::YamlValue written = records::parse_yaml(loaded->to_yaml());
    if (const records::YamlValue* actions = written.find("actions")) {
        try {
            out.actions = playbook::actions_from_yaml_value(*actions);
        } catch (kl::Error& e) {
            // The template loaded, so "no actions" would be a lie: say why
            // its definitions cannot be listed or run.
            throw std::move(e).context(
                fmt::format("Failed to read the actions of the template of `{}`", out.species));
        }
    }
    return out;
}

}  // namespace kl::actions
