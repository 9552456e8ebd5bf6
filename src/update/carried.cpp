#include "update/carried.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/create_document.hpp"
#include "docker/runtime.hpp"

namespace kl::update {

namespace {

std::vector<std::string> aliases_on(const ContainerSnapshot& snapshot, const std::string& network) {
    for (const auto& a : snapshot.networks)
        if (a.network == network) return a.aliases;
    return {};
}

// A change to another container's network namespace names that container
// as the operator typed it ("container:db", or a short id); Docker keeps
// the full id it resolved that to ("container:<id>"). Both mean the same
// container when the text is that container's exact name, or, naming no
// container exactly, begins its id (Docker's own reading of a short id),
// so the meant document is read with the id.
void shared_namespace_by_id(docker::Runtime& docker, nlohmann::json& meant, const nlohmann::json& made) {
    static constexpr std::string_view kShared = "container:";
    const auto mode_in = [](const nlohmann::json& doc) -> std::string {
        const auto host = doc.find("HostConfig");
        if (host == doc.end() || !host->is_object()) return {};
        const auto mode = host->find("NetworkMode");
        return mode != host->end() && mode->is_string() ? mode->get<std::string>() : std::string();
    };
    const std::string meant_text = mode_in(meant);
    const std::string made_text = mode_in(made);
    if (meant_text == made_text || !meant_text.starts_with(kShared) || !made_text.starts_with(kShared)) return;
    const std::string typed = meant_text.substr(kShared.size());
    const std::string made_id = made_text.substr(kShared.size());
    if (typed.empty()) return;
    const auto other = docker.inspect_container(typed);
    if (other ? made_id == other->id() : made_id.starts_with(typed)) meant["HostConfig"]["NetworkMode"] = made_text;
}

}  // namespace

void carry_container(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                     const std::string& main_network, bool same_image) {
    const std::string main = main_network.empty() ? snapshot.network : main_network;
    config.network_aliases = aliases_on(snapshot, main);
    config.extra_networks.clear();
    config.extra_network_aliases.clear();
    for (const auto& a : snapshot.networks) {
        if (a.network == main) continue;
        config.extra_networks.push_back(a.network);
        config.extra_network_aliases[a.network] = a.aliases;
    }
    if (!snapshot.document.empty()) config.document = snapshot.document;
    config.image_config = snapshot.image_config;
    // Told against the image the container was made on, before anything
    // moves it to another.
    if (config.document && config.image_config)
        if (const auto image = nlohmann::json::parse(*config.image_config, nullptr, false); image.is_object())
            config.document = docker::with_emptied_entrypoint(*config.document, image);
    if (!same_image) leave_image_defaults(config);
}

void replace_main_network(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                          const std::string& network) {
    config.network = network;
    config.network_aliases = aliases_on(snapshot, network);
    std::erase_if(config.extra_networks, [&](const std::string& n) { return n == snapshot.network || n == network; });
    config.extra_network_aliases.erase(snapshot.network);
    config.extra_network_aliases.erase(network);
}

void rejoin_recorded_networks(docker::ContainerLaunchConfig& config, const std::vector<std::string>& networks) {
    for (const auto& network : networks)
        if (network != config.network.value_or("") &&
            std::find(config.extra_networks.begin(), config.extra_networks.end(), network) == config.extra_networks.end())
            config.extra_networks.push_back(network);
}

void leave_image_defaults(docker::ContainerLaunchConfig& config) {
    if (!config.document) return;
    const auto image = config.image_config ? nlohmann::json::parse(*config.image_config, nullptr, false)
                                           : nlohmann::json();
    if (!image.is_object())
        throw Error(fmt::format("the configuration of the image the container runs cannot be read, so what it took "
                                "from that image cannot be told from what it was given: it is not moved to {}",
                                terminal_safe(config.image)));
    config.document = docker::without_image_defaults(*config.document, image);
    // The environment and labels the record gives: an entry equal to the
    // old image's own is the image's, which the new image replaces.
    const auto has = [&](const char* key, const std::string& name, const std::string& value) {
        const auto& own = image.contains(key) ? image[key] : nlohmann::json();
        if (own.is_array()) return std::find(own.begin(), own.end(), name + "=" + value) != own.end();
        return own.is_object() && own.contains(name) && own[name] == value;
    };
    std::erase_if(config.env, [&](const auto& kv) { return has("Env", kv.first, kv.second); });
    std::erase_if(config.labels, [&](const auto& kv) { return has("Labels", kv.first, kv.second); });
    // The new image's configuration is read once it is there.
    config.image_config.reset();
}

ReadBack read_back(docker::Runtime& docker, const std::string& made, const docker::ContainerLaunchConfig& config) {
    ReadBack back;
    if (!config.document) return back;
    // Docker's own failure to answer (a reply past its bound included) is
    // the failure, in its own words.
    back.made_document = docker.inspect_container(made);
    if (!back.made_document) {
        back.why = "the new container cannot be read back";
        return back;
    }
    try {
        std::optional<std::string> image_text = config.image_config;
        if (!image_text) image_text = docker.image_config(back.made_document->image_id());
        const auto image = image_text ? nlohmann::json::parse(*image_text, nullptr, false) : nlohmann::json();
        auto meant = docker::meant_document(config);
        shared_namespace_by_id(docker, meant, back.made_document->json());
        const auto wrong =
            docker::document_differences(meant, back.made_document->json(), image.is_object() ? &image : nullptr);
        if (!wrong.empty())
            back.why = fmt::format("the new container does not carry what it was made with: {}", fmt::join(wrong, ", "));
    } catch (const Error& e) {
        if (docker::is_no_answer(e)) throw;
        back.why = fmt::format("the new container cannot be read back: {}", e.message());
    }
    return back;
}

}  // namespace kl::update
