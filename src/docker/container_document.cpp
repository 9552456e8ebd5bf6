#include "docker/container_document.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/error.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"

namespace kl::docker {

namespace {

std::string text_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::vector<std::string> sorted_keys(const nlohmann::json& object) {
    std::vector<std::string> keys;
    if (object.is_object())
        for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

ContainerSummary summary_from_document(const nlohmann::json& doc, std::string_view text) {
    const auto unreadable = [&] { return Error(fmt::format("inspect ilegível: {}", trim(text))); };
    if (!doc.is_object()) throw unreadable();
    const auto& state = member(doc, "State");
    ContainerSummary summary;
    summary.id = text_of(member(doc, "Id"));
    summary.running = member(state, "Running") == true;
    const auto& exit_code = member(state, "ExitCode");
    summary.exit_code = exit_code.is_number_integer() ? exit_code.get<std::int64_t>() : -1;
    const auto& restarts = member(doc, "RestartCount");
    if (!restarts.is_number_integer()) throw unreadable();
    summary.restart_count = restarts.get<std::int64_t>();
    summary.oom_killed = member(state, "OOMKilled") == true;
    summary.image = text_of(member(doc, "Image"));
    const auto& labels = member(member(doc, "Config"), "Labels");
    if (labels.is_object() && std::all_of(labels.begin(), labels.end(), [](const auto& v) { return v.is_string(); }))
        for (const auto& [key, value] : labels.items()) summary.labels.emplace(key, value.template get<std::string>());
    return summary;
}

bool ContainerDocument::whole_document(const nlohmann::json& doc) {
    return member(doc, "Id").is_string() && member(doc, "State").is_object();
}

ContainerDocument::ContainerDocument(const nlohmann::json& doc)
    : doc_(std::make_shared<const nlohmann::json>(doc)), id_(text_of(member(doc, "Id"))) {}

ContainerDocument::~ContainerDocument() = default;

std::string ContainerDocument::name() const {
    std::string name = text_of(member(*doc_, "Name"));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
}

ContainerState ContainerDocument::state() const { return api::detail::state_from_document(*doc_); }

ContainerSummary ContainerDocument::summary() const {
    // The document is written out only for the error that quotes it: a
    // readiness sample reads a summary every few seconds.
    if (!member(*doc_, "RestartCount").is_number_integer()) return summary_from_document(*doc_, doc_->dump());
    return summary_from_document(*doc_, {});
}

ContainerDiagnosis ContainerDocument::diagnosis() const {
    const auto& state = member(*doc_, "State");
    ContainerDiagnosis d;
    d.status = text_of(member(state, "Status"));
    // A health check gives a health, even an empty one, as its template
    // prints it; an empty one reads as none.
    if (std::string health = text_of(member(member(state, "Health"), "Status")); !health.empty())
        d.health = std::move(health);
    const auto& exit_code = member(state, "ExitCode");
    if (exit_code.is_number_integer()) {
        const auto code = exit_code.get<std::int64_t>();
        if (code >= std::numeric_limits<std::int32_t>::min() && code <= std::numeric_limits<std::int32_t>::max())
            d.exit_code = static_cast<std::int32_t>(code);
    }
    const auto& restarts = member(*doc_, "RestartCount");
    if (restarts.is_number_unsigned() && restarts.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        d.restart_count = static_cast<std::uint32_t>(restarts.get<std::uint64_t>());
    if (std::string error = text_of(member(state, "Error")); !error.empty()) d.error = std::move(error);
    d.started_at = text_of(member(state, "StartedAt"));
    // Docker's zero time stands for a container that never finished.
    if (std::string finished = text_of(member(state, "FinishedAt"));
        !finished.empty() && !finished.starts_with("0001-01-01"))
        d.finished_at = std::move(finished);
    return advised(std::move(d));
}

std::optional<std::vector<ContainerMount>> ContainerDocument::mounts() const {
    return api::detail::mounts_from_list(member(*doc_, "Mounts"));
}

std::vector<std::pair<std::string, std::string>> ContainerDocument::host_paths() const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& mounts = member(*doc_, "Mounts");
    if (mounts.is_array())
        for (const auto& m : mounts)
            if (m.is_object()) out.emplace_back(text_of(member(m, "Source")), text_of(member(m, "Destination")));
    return out;
}

std::optional<ContainerEnvironment> ContainerDocument::environment() const {
    return api::detail::environment_from_config(member(*doc_, "Config"));
}

ContainerOwner ContainerDocument::owner() const {
    ContainerOwner owner;
    owner.id = id_;
    owner.running = member(member(*doc_, "State"), "Running") == true;
    if (std::string uid = trim(text_of(member(member(member(*doc_, "Config"), "Labels"), "qvr.labels/uid")));
        !uid.empty())
        owner.uid = std::move(uid);
    return owner;
}

std::string ContainerDocument::image() const { return text_of(member(member(*doc_, "Config"), "Image")); }

std::string ContainerDocument::image_id() const { return text_of(member(*doc_, "Image")); }

std::string ContainerDocument::restart_policy() const {
    return text_of(member(member(member(*doc_, "HostConfig"), "RestartPolicy"), "Name"));
}

std::vector<std::string> ContainerDocument::network_names() const {
    return sorted_keys(member(member(*doc_, "NetworkSettings"), "Networks"));
}

std::vector<FirstBinding> ContainerDocument::first_bindings() const {
    // A running container's ports as the engine bound them. One that is not
    // running has none there; what it publishes when it runs is its own
    // configuration's, which a recreation must not lose.
    const auto& live = member(member(*doc_, "NetworkSettings"), "Ports");
    const auto& configured = member(member(*doc_, "HostConfig"), "PortBindings");
    const auto bound = [](const nlohmann::json& ports, const std::string& port) -> const nlohmann::json* {
        if (!ports.is_object() || !ports.contains(port)) return nullptr;
        const auto& bindings = ports[port];
        return bindings.is_array() && !bindings.empty() ? &bindings[0] : nullptr;
    };
    std::vector<std::string> ports = sorted_keys(live);
    for (const auto& port : sorted_keys(configured))
        if (!bound(live, port)) ports.push_back(port);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::vector<FirstBinding> out;
    for (const auto& port : ports) {
        const nlohmann::json* first = bound(live, port);
        if (!first) first = bound(configured, port);
        if (!first) continue;
        out.push_back({port, text_of(member(*first, "HostIp")), text_of(member(*first, "HostPort"))});
    }
    return out;
}

std::vector<std::string> ContainerDocument::command() const {
    std::vector<std::string> out;
    const auto& cmd = member(member(*doc_, "Config"), "Cmd");
    if (cmd.is_array())
        for (const auto& argument : cmd) out.push_back(text_of(argument));
    return out;
}

}  // namespace kl::docker
