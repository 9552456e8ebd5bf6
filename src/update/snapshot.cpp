#include "update/snapshot.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/container_document.hpp"
#include "docker/runtime.hpp"
#include "manifest/manifest_types.hpp"

namespace kl::update {

namespace {

// Mounts that cannot be read are no "no mounts": a recreation from them
// would drop the container's data.
std::vector<TypedMount> typed_mounts(std::optional<std::vector<docker::ContainerMount>> listed, const std::string& name) {
    if (!listed) throw Error(fmt::format("cannot read the mounts of container '{}'", name));
    std::vector<TypedMount> mounts;
    for (auto& m : *listed) mounts.push_back({std::move(m.type), std::move(m.source), std::move(m.destination), m.writable});
    return mounts;
}

// The networks and settings a recreation carries over, read whole: one that
// cannot be read is no "none", which a recreation would lose.
void read_carried(const docker::ContainerDocument& document, const std::string& name, ContainerSnapshot& s,
                  const nlohmann::json* image_config = nullptr) {
    try {
        s.networks = docker::network_attachments_from(document.json());
        s.settings = docker::carried_settings_from(document.json(), image_config);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("cannot read how container '{}' was made", terminal_safe(name)));
    }
}

}  // namespace

std::string first_network(const std::vector<std::string>& names) {
    return names.empty() ? std::string("bridge") : names.front();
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

std::shared_ptr<const docker::ContainerDocument> inspect_container_document(docker::Runtime& docker,
                                                                            const std::string& name) {
    auto document = docker.inspect_container(name);
    // The name may be whatever was typed: echoed with its controls escaped.
    if (!document) throw Error(fmt::format("Container '{}' not found", terminal_safe(name)));
    return document;
}

ContainerSnapshot snapshot_of(const docker::ContainerDocument& document, const std::string& name) {
    ContainerSnapshot s;
    s.name = name;
    s.image = document.image();
    s.status = document.state().status;
    s.restart_policy = document.restart_policy();
    s.network = first_network(document.network_names());
    // "PORT/PROTO=HOSTIP:HOSTPORT" of each published port's first binding.
    for (const auto& binding : document.first_bindings())
        s.port_bindings += fmt::format("{}{}={}:{}", s.port_bindings.empty() ? "" : " ", binding.port,
                                       binding.host_ip, binding.host_port);
    // Read whole: a value may hold line breaks (a PEM key, a note), and a
    // line of it read as an entry of its own would make up variables and
    // labels the container never had.
    auto environment = document.environment();
    if (!environment)
        throw Error(fmt::format("cannot read the environment and labels of container '{}'", terminal_safe(name)));
    s.env = std::move(environment->env);
    s.labels.assign(environment->labels.begin(), environment->labels.end());
    s.command = document.command();
    read_carried(document, name, s);
    return s;
}

std::vector<TypedMount> typed_mounts_of(const docker::ContainerDocument& document, const std::string& name) {
    return typed_mounts(document.mounts(), name);
}

ContainerSnapshot snapshot_of(docker::Runtime& docker, const docker::ContainerDocument& document,
                              const std::string& name) {
    ContainerSnapshot s = snapshot_of(document, name);
    // By the id of the image it was made from: its tag may name another now.
    const std::string image = document.image_id().empty() ? document.image() : document.image_id();
    if (auto config = docker.image_config(image)) {
        const auto parsed = nlohmann::json::parse(*config, nullptr, false);
        if (parsed.is_object()) read_carried(document, name, s, &parsed);
    }
    return s;
}

ContainerSnapshot inspect_container_snapshot(docker::Runtime& docker, const std::string& name) {
    return snapshot_of(docker, *inspect_container_document(docker, name), name);
}

std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name) {
    return typed_mounts(docker.container_mounts(name), name);
}

}  // namespace kl::update
