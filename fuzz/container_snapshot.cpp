// Docker's answers a recreation is built from: the inspect document's
// "Config" (environment and labels, read whole) and the whole document a
// snapshot is read from. Any text reads without crashing; an environment
// read from a document, written back as one, reads the same (every value
// whole, line breaks included); a snapshot names one of the document's
// networks (or "bridge" without one) and holds each text of its command as
// one argument; every other reading of the document (diagnosis, owner,
// state, mounts, summary) is of the container the document is. The networks
// and the whole create document a recreation carries are read from it too.

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api_detail.hpp"
#include "docker/create_document.hpp"
#include "docker/container_document.hpp"
#include "update/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (auto read = kl::docker::api::detail::environment_from_config(config)) {
        if (!config.is_object()) std::abort();
        const nlohmann::json written = {{"Env", read->env}, {"Labels", read->labels}};
        if (kl::docker::api::detail::environment_from_config(written) != read) std::abort();
    }
    if (!kl::docker::ContainerDocument::whole_document(config)) return 0;
    const kl::docker::ContainerDocument document(config);
    kl::update::ContainerSnapshot snapshot;
    try {
        snapshot = kl::update::snapshot_of(document, "app");
    } catch (const kl::Error&) {
        return 0;  // an environment that is not texts: refused, never guessed
    }
    const auto member = [](const nlohmann::json& object, const char* key) {
        return object.is_object() && object.contains(key) ? object[key] : nlohmann::json();
    };
    const auto networks = member(member(config, "NetworkSettings"), "Networks");
    if (snapshot.network != "bridge" && !(networks.is_object() && networks.contains(snapshot.network))) std::abort();
    const auto cmd = member(member(config, "Config"), "Cmd");
    if (snapshot.command.size() != (cmd.is_array() ? cmd.size() : 0)) std::abort();
    // Every network carried over is one the container is on; the command
    // line's flags for the create document are given or refused with an
    // error, never a crash.
    for (const auto& attachment : snapshot.networks)
        if (!networks.is_object() || !networks.contains(attachment.network)) std::abort();
    try {
        auto meant = nlohmann::json::parse(snapshot.document);
        meant["Config"]["Image"] = "img:1";
        meant["Main"] = snapshot.network;
        (void)kl::docker::document_create_args(meant, nullptr);
    } catch (const kl::Error&) {
        // A member docker's flags cannot give back: refused, naming it.
    }
    // The other readings of the document read without crashing, each of
    // the one container it is.
    if (document.diagnosis().advice.empty()) std::abort();
    if (document.owner().id != document.id() || document.state().id != document.id()) std::abort();
    if (const auto mounts = document.mounts(); mounts && mounts->size() != document.host_paths().size()) std::abort();
    try {
        if (document.summary().id != document.id()) std::abort();
    } catch (const kl::Error&) {
        // A restart count that is no integer: refused, never guessed.
    }
    return 0;
}
