#include "update/snapshot.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "docker/runtime.hpp"
#include "manifest/manifest_types.hpp"

namespace kl::update {

namespace {

std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto& line : kl::split_lines(text))
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

}  // namespace

std::string parse_first_network(std::string_view output) {
    auto names = kl::split_whitespace(output);
    return names.empty() ? std::string("bridge") : std::move(names.front());
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::string_view volume_type_display(manifest::VolumeType type) {
    switch (type) {
        case manifest::VolumeType::named: return "named";
        case manifest::VolumeType::bind: return "bind";
        case manifest::VolumeType::tmpfs: return "tmpfs";
    }
    return "named";
}

ContainerSnapshot inspect_container_snapshot(docker::Runtime& docker, const std::string& name) {
    // The name may be whatever was typed: echoed with its controls escaped.
    if (!docker.container_exists(name)) throw Error(fmt::format("Container '{}' not found", terminal_safe(name)));
    auto query = [&](const char* format) { return docker.docker_inspect_format(name, format); };

    ContainerSnapshot s;
    s.name = name;
    s.image = query("{{.Config.Image}}");
    s.status = query("{{.State.Status}}");
    s.restart_policy = query("{{.HostConfig.RestartPolicy.Name}}");
    s.network = parse_first_network(query("{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"));
    s.port_bindings = query(
        "{{range $p, $conf := .NetworkSettings.Ports}}{{if $conf}}{{$p}}={{(index $conf 0).HostIp}}:"
        "{{(index $conf 0).HostPort}} {{end}}{{end}}");
    // Read whole: a value may hold line breaks (a PEM key, a note), and a
    // line of it read as an entry of its own would make up variables and
    // labels the container never had.
    auto environment = docker.container_environment(name);
    if (!environment)
        throw Error(fmt::format("cannot read the environment and labels of container '{}'", terminal_safe(name)));
    s.env = std::move(environment->env);
    s.labels.assign(environment->labels.begin(), environment->labels.end());
    s.command = non_empty_lines(query("{{range .Config.Cmd}}{{.}}\n{{end}}"));
    return s;
}

std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name) {
    auto listed = docker.container_mounts(name);
    if (!listed) throw Error(fmt::format("cannot read the mounts of container '{}'", name));
    std::vector<TypedMount> mounts;
    for (auto& m : *listed) mounts.push_back({std::move(m.type), std::move(m.source), std::move(m.destination), m.writable});
    return mounts;
}

}  // namespace kl::update
