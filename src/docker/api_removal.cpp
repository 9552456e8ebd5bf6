// The Engine API form of what undeploy and gc ask and remove: full listings
// of containers, networks and volumes, and the removals whose refusal is an
// answer the caller reports ("No such container" counts as gone for some).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/forms.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

using namespace detail;

namespace {

std::string member_text(const nlohmann::json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Nothing when the engine removed the object; the refusal of `command` as
// the command line prints it otherwise.
std::optional<std::string> removal_refusal(DockerCommand command, const Reply& reply) {
    if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
    return refusal_text(refused(command, error_text(reply.body)));
}

}  // namespace

std::string detail::listed_label_text(const nlohmann::json& listed) {
    std::string out;
    auto labels = listed.is_object() ? listed.find("Labels") : listed.end();
    if (labels == listed.end() || !labels->is_object()) return out;
    for (const auto& [key, value] : labels->items()) {
        if (!value.is_string()) continue;
        if (!out.empty()) out += ',';
        out += key + "=" + value.get<std::string>();
    }
    return out;
}

std::map<std::string, std::string> detail::listed_labels(const nlohmann::json& listed) {
    return parse_label_list(listed_label_text(listed));
}

std::vector<ContainerRow> detail::container_rows(const std::string& body, RowLabels labels) {
    const nlohmann::json list = parse_json(body);
    if (!list.is_array()) throw Error("Failed to deserialize JSON: the container list is not an array");
    std::vector<ContainerRow> rows;
    for (const auto& listed : list) {
        if (!listed.is_object()) continue;
        ContainerRow row;
        row.id = member_text(listed, "Id");
        if (auto names = listed.find("Names");
            names != listed.end() && names->is_array() && !names->empty() && names->front().is_string()) {
            const std::string name = names->front().get<std::string>();
            row.name = name.substr(std::min(name.size(), name.find_first_not_of('/')));
        }
        row.state = member_text(listed, "State");
        if (labels == RowLabels::as_listed) {
            row.label_text = listed_label_text(listed);
            row.labels = parse_label_list(row.label_text);
        } else if (auto exact = listed.find("Labels"); exact != listed.end() && exact->is_object())
            for (const auto& [key, value] : exact->items())
                if (value.is_string()) row.labels.emplace(key, value.get<std::string>());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label,
                                         detail::RowLabels labels) {
    std::vector<std::pair<std::string, std::string>> query = {{"all", "1"}};
    if (label) query.emplace_back("filters", nlohmann::json{{"label", {*label}}}.dump());
    return with_context("Failed to list containers", [&] {
        Reply reply;
        try {
            reply = engine.get("/containers/json", form_query(query), request_limits());
        } catch (Error& e) {
            // The engine refused: docker's words, as a listing of the
            // command line that ran and failed carries them.
            if (e.payload<EngineRefusal>()) throw Error::with_payload(e.message(), ListingRefused{e.message()});
            throw;
        }
        return container_rows(reply.body, labels);
    });
}

std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label) {
    return list_containers(engine, label, RowLabels::as_listed);
}

std::optional<std::uint64_t> network_container_count(Engine& engine, const std::string& name) {
    if (!is_probe_name(name)) return std::nullopt;
    try {
        auto reply = engine.get_status("/networks/" + escape(name), request_limits());
        if (reply.status != 200) return std::nullopt;
        const auto doc = parse_json(reply.body);
        auto containers = doc.is_object() ? doc.find("Containers") : doc.end();
        if (containers == doc.end() || containers->is_null()) return 0;
        if (!containers->is_object()) return std::nullopt;
        return containers->size();
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        return std::nullopt;
    }
}

namespace {

std::vector<std::string> listed_volume_names(Engine& engine, const std::string& query) {
    const nlohmann::json doc = with_context("Failed to list volumes", [&] {
        return parse_json(engine.get("/volumes", query, request_limits()).body);
    });
    std::vector<std::string> names;
    auto volumes = doc.is_object() ? doc.find("Volumes") : doc.end();
    if (volumes != doc.end() && volumes->is_array())
        for (const auto& volume : *volumes)
            if (std::string name = member_text(volume, "Name"); !name.empty()) names.push_back(std::move(name));
    // The engine answers in its map's order, another on every call; `docker
    // volume ls` sorts.
    return in_docker_order(std::move(names));
}

}  // namespace

std::vector<std::string> volume_names(Engine& engine, bool dangling_only) {
    std::string query;
    if (dangling_only) query = form_query({{"filters", nlohmann::json{{"dangling", {"true"}}}.dump()}});
    return listed_volume_names(engine, query);
}

std::vector<std::string> volume_names_labelled(Engine& engine, const std::string& label) {
    return listed_volume_names(engine, form_query({{"filters", nlohmann::json{{"label", {label}}}.dump()}}));
}

std::optional<std::string> remove_container_forced(Engine& engine, const std::string& target) {
    require_name(target, "container");
    return removal_refusal(DockerCommand::rm, engine.send("DELETE", "/containers/" + escape(target), form_query({{"force", "1"}}), {},
                                       request_limits()));
}

std::optional<std::string> remove_network(Engine& engine, const std::string& name) {
    require_name(name, "network name");
    return removal_refusal(DockerCommand::network_rm, engine.send("DELETE", "/networks/" + escape(name), {}, {}, request_limits()));
}

std::optional<std::string> remove_volume(Engine& engine, const std::string& name) {
    require_name(name, "volume name");
    return removal_refusal(DockerCommand::volume_rm, engine.send("DELETE", "/volumes/" + escape(name), {}, {}, request_limits()));
}

}  // namespace kl::docker::api
