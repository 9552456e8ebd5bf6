#include "update/snapshot.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/container_document.hpp"
#include "docker/create_document.hpp"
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

// The whole create-time configuration and the networks with their aliases,
// read whole: one that cannot be read is no "none", which a recreation
// would lose.
void read_document(const docker::ContainerDocument& document, const std::string& name, ContainerSnapshot& s) {
    try {
        s.document = docker::create_document_of(document.json());
        const auto parsed = nlohmann::json::parse(s.document);
        for (const auto& [network, endpoint] : parsed.at("Endpoints").items()) {
            NetworkAttachment a{network, {}};
            if (endpoint.contains("Aliases") && endpoint["Aliases"].is_array())
                for (const auto& alias : endpoint["Aliases"])
                    if (alias.is_string()) a.aliases.push_back(alias.get<std::string>());
            s.networks.push_back(std::move(a));
        }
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
    s.image_id = document.image_id();
    read_document(document, name, s);
    return s;
}

std::vector<TypedMount> typed_mounts_of(const docker::ContainerDocument& document, const std::string& name) {
    return typed_mounts(document.mounts(), name);
}

ContainerSnapshot snapshot_of(docker::Runtime& docker, const docker::ContainerDocument& document,
                              const std::string& name) {
    ContainerSnapshot s = snapshot_of(document, name);
    // By the id of the image it was made from: its tag may name another now.
    s.image_config = docker.image_config(s.image_id.empty() ? s.image : s.image_id);
    return s;
}

ContainerSnapshot inspect_container_snapshot(docker::Runtime& docker, const std::string& name) {
    return snapshot_of(docker, *inspect_container_document(docker, name), name);
}

std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name) {
    return typed_mounts(docker.container_mounts(name), name);
}

}  // namespace kl::update
