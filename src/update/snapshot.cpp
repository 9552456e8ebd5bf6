#include "update/snapshot.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "manifest/manifest_types.hpp"

namespace kl::update {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> cut(std::string_view text, char sep) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto& line : split_lines(text))
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::optional<std::pair<std::string, std::string>> parse_mount_line(std::string_view line) {
    auto pieces = cut(line, '|');
    if (pieces.size() < 4) return std::nullopt;
    std::string source = pieces[0] == "volume" ? pieces[1] : pieces[2];
    if (source.empty()) return std::nullopt;
    return std::pair{std::move(source), std::move(pieces[3])};
}

std::vector<TypedMount> parse_typed_mounts(std::string_view output) {
    std::vector<TypedMount> mounts;
    for (const auto& line : split_lines(output)) {
        auto pieces = cut(line, '|');
        if (pieces.size() < 5) continue;
        TypedMount m;
        m.kind = pieces[0];
        m.source = m.kind == "volume" ? pieces[1] : pieces[2];
        m.destination = pieces[3];
        m.read_write = docker::trim(pieces[4]) == "true";
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::string parse_first_network(std::string_view output) {
    std::size_t i = 0;
    while (i < output.size() && is_blank(output[i])) ++i;
    std::size_t j = i;
    while (j < output.size() && !is_blank(output[j])) ++j;
    return i == j ? std::string("bridge") : std::string(output.substr(i, j - i));
}

std::vector<std::pair<std::string, std::string>> parse_label_lines(std::string_view output) {
    // Cut at the first "=" only: a value that holds "=" (a connection string,
    // a router rule) is part of the container and must survive a recreation.
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& line : split_lines(output))
        if (auto kv = split_key_value(line)) labels.push_back(std::move(*kv));
    return labels;
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::string join_args_after_first(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) out += ' ';
        out += args[i];
    }
    return out;
}

std::optional<std::string> next_env_style_input_key(const std::map<std::string, records::YamlValue>& inputs,
                                                    std::map<std::string, records::YamlValue>::const_iterator& it) {
    for (; it != inputs.end(); ++it) {
        const auto& [key, value] = *it;
        if (key.empty()) continue;
        bool env_like = true;
        for (char c : key)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) env_like = false;
        if (!env_like) continue;
        const auto& bare = value.untagged();
        if (bare.is_null() || (bare.is_string() && bare.as_string().empty())) continue;
        std::string found = key;
        ++it;
        return found;
    }
    return std::nullopt;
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
    if (!docker.container_exists(name)) throw Error(fmt::format("Container '{}' not found", name));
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
    for (const auto& line : split_lines(query(kMountLineTemplate.data())))
        if (auto m = parse_mount_line(line)) s.mounts.push_back(std::move(*m));
    s.env = non_empty_lines(query("{{range .Config.Env}}{{.}}\n{{end}}"));
    s.labels = parse_label_lines(query("{{range $k, $v := .Config.Labels}}{{$k}}={{$v}}\n{{end}}"));
    s.command = non_empty_lines(query("{{range .Config.Cmd}}{{.}}\n{{end}}"));
    return s;
}

std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name) {
    // The output is read untrimmed: a last mount line keeps its fields.
    return parse_typed_mounts(docker.docker_inspect_format(name, std::string(kMountLineTemplate)));
}

}  // namespace kl::update
