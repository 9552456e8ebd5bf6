// The Engine API form of the host-wide readings: every container with its
// inspect document or its published ports, every network's name. Each is a
// few requests over the runtime's one connection instead of a docker process.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli_host_listings.hpp"
#include "docker/common.hpp"
#include "docker/forms.hpp"

namespace kl::docker::api {

using namespace detail;

namespace {

// The array an engine listing answers; anything else is an unreadable answer.
// A refusal, and a listing that ran out of time, read as the command
// line's listing reads them (`texts`).
// What `read` makes of an engine listing's reply; it throws for an answer
// that is not a list. A refusal, and a listing that ran out of time, read
// as the command line's listing reads them (`texts`).
template <class Read>
auto listing(Engine& engine, const std::string& path, const std::string& query, const char* what,
             const ListingTexts& texts, Read read) {
    try {
        return with_context(what, [&] { return read(engine.get(path, query, request_limits()).body); });
    } catch (Error& e) {
        if (e.payload<EngineRefusal>())
            throw Error::with_payload(fmt::format("{}: {}", texts.failed, e.root_cause()), ListingRefused{e.root_cause()});
        if (is_no_answer(e)) throw Error::with_payload(e.root_cause(), NoAnswer{}).context(std::string(texts.failed));
        throw;
    }
}

Error not_a_list(const std::string& path) {
    return Error(fmt::format("Failed to deserialize JSON: the {} is not an array", path));
}

// The array an engine listing answers; anything else is an unreadable answer.
nlohmann::json listing(Engine& engine, const std::string& path, const std::string& query, const char* what,
                       const ListingTexts& texts) {
    return listing(engine, path, query, what, texts, [&](const std::string& body) {
        auto parsed = parse_json(body);
        if (!parsed.is_array()) throw not_a_list(path);
        return parsed;
    });
}

nlohmann::json all_containers(Engine& engine, const ListingTexts& texts) {
    return listing(engine, "/containers/json", form_query({{"all", "1"}}), "Failed to list containers", texts);
}

std::string text_member(const nlohmann::json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first of a listed container's names as the engine gives it ("/name");
// empty when it has none.
std::string first_name(const nlohmann::json& listed) {
    auto names = listed.find("Names");
    if (names == listed.end() || !names->is_array() || names->empty() || !names->front().is_string()) return {};
    return names->front().get<std::string>();
}

// Whether the container mounts a bind or a volume for writing.
bool writes_a_mount(const nlohmann::json& listed) {
    auto mounts = listed.find("Mounts");
    if (mounts == listed.end() || !mounts->is_array()) return false;
    return std::any_of(mounts->begin(), mounts->end(), [](const nlohmann::json& m) {
        const std::string type = text_member(m, "Type");
        auto rw = m.is_object() ? m.find("RW") : m.end();
        const bool read_only = rw != m.end() && rw->is_boolean() && !rw->get<bool>();
        return type != "tmpfs" && !read_only;
    });
}

// The inspect document's members that the listing already gives.
nlohmann::json document_from_listing(const nlohmann::json& listed) {
    nlohmann::json doc = nlohmann::json::object();
    doc["Id"] = text_member(listed, "Id");
    if (std::string name = first_name(listed); !name.empty()) doc["Name"] = std::move(name);
    doc["State"] = {{"Status", text_member(listed, "State")}, {"Running", text_member(listed, "State") == "running"}};
    doc["Config"] = {{"Labels", listed.contains("Labels") ? listed["Labels"] : nlohmann::json::object()}};
    doc["Mounts"] = listed.contains("Mounts") ? listed["Mounts"] : nlohmann::json::array();
    return doc;
}

}  // namespace

std::string inspect_all_containers(Engine& engine) {
    nlohmann::json documents = nlohmann::json::array();
    for (const auto& listed : all_containers(engine, kDatadirListing)) {
        const std::string id = text_member(listed, "Id");
        if (id.empty()) continue;
        // The listing lacks only the restart policy, which tells whether a
        // stopped container comes back with its mounts at the next boot: a
        // running one, or one that writes to no mount, is read from the
        // listing alone instead of one more request each.
        if (text_member(listed, "State") == "running" || !writes_a_mount(listed)) {
            documents.push_back(document_from_listing(listed));
            continue;
        }
        Reply reply = with_context(fmt::format("failed to inspect container `{}`", id), [&] {
            return engine.send("GET", "/containers/" + escape(id) + "/json", {}, {}, request_limits());
        });
        // Gone since the listing, or refused: docker inspect would only
        // complain about it on its error output.
        if (reply.status != 200) continue;
        documents.push_back(parse_json(reply.body));
    }
    return documents.dump();
}

std::vector<PublishedPortsRow> published_ports(Engine& engine) {
    std::vector<PublishedPortsRow> rows;
    for (const auto& listed : all_containers(engine, kPortsListing)) {
        PublishedPortsRow row;
        const std::string name = first_name(listed);
        row.name = name.substr(std::min(name.size(), name.find_first_not_of('/')));
        if (row.name.empty()) continue;
        if (auto ports = listed.find("Ports"); ports != listed.end() && ports->is_array())
            for (const auto& port : *ports) {
                auto published = port.is_object() ? port.find("PublicPort") : port.end();
                if (published != port.end() && published->is_number_unsigned() && published->get<std::uint64_t>() <= 65535)
                    row.ports.push_back(static_cast<std::uint16_t>(published->get<std::uint64_t>()));
            }
        std::sort(row.ports.begin(), row.ports.end());
        row.ports.erase(std::unique(row.ports.begin(), row.ports.end()), row.ports.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> network_names(Engine& engine) {
    const std::string path = "/networks";
    auto listed = listing(engine, path, {}, "Failed to list networks", kNetworksListing, [&](const std::string& body) {
        auto texts = listed_member_texts(body, "Name");
        if (!texts) throw not_a_list(path);
        return std::move(*texts);
    });
    std::vector<std::string> names;
    for (auto& name : listed)
        if (name && !name->empty()) names.push_back(std::move(*name));
    // The engine answers in no particular order; `docker network ls` sorts.
    return in_docker_order(std::move(names));
}

}  // namespace kl::docker::api
