// The proxy's container through the Engine API: the command line's text for
// each question, rendered from the engine's listing and inspect document.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/forms.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

using namespace detail;

namespace {

std::string proxy_text_member(const nlohmann::json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The running containers, with `label` ("key=value") when given.
nlohmann::json running(Engine& engine, const std::optional<std::string>& label) {
    std::vector<std::pair<std::string, std::string>> query;
    if (label) query.emplace_back("filters", nlohmann::json{{"label", {*label}}}.dump());
    auto parsed = parse_json(engine.get("/containers/json", form_query(query), request_limits()).body);
    if (!parsed.is_array()) throw Error("Failed to deserialize JSON: the /containers/json is not an array");
    return parsed;
}

// A listed container's names without their leading "/".
std::vector<std::string> listed_names(const nlohmann::json& listed) {
    std::vector<std::string> out;
    auto names = listed.is_object() ? listed.find("Names") : listed.end();
    if (names == listed.end() || !names->is_array()) return out;
    for (const auto& name : *names) {
        if (!name.is_string()) continue;
        std::string text = name.get<std::string>();
        if (!text.empty() && text.front() == '/') text.erase(0, 1);
        out.push_back(std::move(text));
    }
    return out;
}

// `docker ps` without --no-trunc shows a container's own name alone: the
// names that other containers' links give it ("other/alias") are left out.
std::string names_of(const nlohmann::json& listed) {
    const std::vector<std::string> names = listed_names(listed);
    for (const std::string& name : names)
        if (name.find('/') == std::string::npos) return name;
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

// One inspect of `container`: its document, or the refusal as the command
// line words it.
Runtime::ProxyAnswer inspected(Engine& engine, const std::string& container,
                               const std::function<std::string(const nlohmann::json&)>& render) {
    Reply reply = engine.get_status("/containers/" + escape(container) + "/json", request_limits());
    if (reply.status == 404) return {false, {}, fmt::format("Error: No such object: {}\n", container)};
    if (reply.status < 200 || reply.status > 299)
        return {false, {}, refused(DockerCommand::inspect, error_text(reply.body)).err};
    return {true, render(parse_json(reply.body)), {}};
}

// A member of an inspect document as Go's `json` template function prints
// it: "null" when it is missing.
std::string json_at(const nlohmann::json& document, const char* section, const char* key) {
    const nlohmann::json* node = &document;
    if (section) {
        auto it = node->is_object() ? node->find(section) : node->end();
        if (it == node->end()) return "null";
        node = &*it;
    }
    auto it = node->is_object() ? node->find(key) : node->end();
    return it == node->end() ? "null" : it->dump();
}

}  // namespace

Runtime::ProxyAnswer running_names_and_images(Engine& engine) {
    std::string out;
    for (const auto& listed : running(engine, std::nullopt))
        out += names_of(listed) + "\t" +
               listed_image(proxy_text_member(listed, "Image"), proxy_text_member(listed, "ImageID")) + "\n";
    return {true, std::move(out), {}};
}

Runtime::ProxyAnswer command_and_binds(Engine& engine, const std::string& container, bool with_binds) {
    return inspected(engine, container, [&](const nlohmann::json& doc) {
        std::string line = json_at(doc, "Config", "Cmd") + "\t" + json_at(doc, nullptr, "Args");
        if (with_binds) line += "\t" + json_at(doc, "HostConfig", "Binds");
        return line + "\n";
    });
}

Runtime::ProxyAnswer running_containers_json(Engine& engine, const std::optional<std::string>& label) {
    std::string out;
    for (const auto& listed : running(engine, label)) {
        // docker's default rows: the id cut to its first 12 characters.
        const nlohmann::json row = {{"ID", proxy_text_member(listed, "Id").substr(0, 12)},
                                    {"Names", names_of(listed)},
                                    {"Image", proxy_text_member(listed, "Image")},
                                    {"Labels", listed_label_text(listed)}};
        out += row.dump() + "\n";
    }
    return {true, std::move(out), {}};
}

Runtime::ProxyAnswer container_document(Engine& engine, const std::string& container) {
    return inspected(engine, container,
                     [](const nlohmann::json& doc) { return nlohmann::json::array({doc}).dump() + "\n"; });
}

TakeoverRun health_and_status(Engine& engine, const std::string& container) {
    const auto answer = inspected(engine, container, [](const nlohmann::json& doc) {
        const nlohmann::json& state = doc.contains("State") ? doc["State"] : nlohmann::json();
        std::string health = "none";
        if (state.is_object() && state.contains("Health") && state["Health"].is_object())
            health = proxy_text_member(state["Health"], "Status");
        return health + "|" + proxy_text_member(state, "Status") + "\n";
    });
    return TakeoverRun{answer.success ? 0 : 1, answer.out, answer.err};
}

}  // namespace kl::docker::api
