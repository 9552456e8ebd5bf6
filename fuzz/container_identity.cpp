// The engine's answers about which container a reference means are outside
// input, and every question and change goes on by the id they give.
// The input is a container listing (`/containers/json`) or, after a first
// byte choosing the status, a reference line and the inspect reply of it.
// Every id the listing gives is one of its items' `Id`, with that item's
// first name and text labels; a reply that is a list always reads, anything
// else throws kl::Error. An inspect gives a container present only for a
// 200 whose document's `Id` and `Name` are exactly the reference, and then
// that `Id`, and never unknown for a 404 in Docker's words for a missing
// one; read as a network's, present only when its `Id` or `Name` is the
// reference.

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/identity.hpp"

namespace {

using kl::docker::Presence;

std::string text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void check_listing(const std::string& body) {
    const auto list = nlohmann::json::parse(body, nullptr, false);
    std::vector<kl::docker::ListedContainer> listed;
    try {
        listed = kl::docker::api::parse_labelled_listing(body);
    } catch (const kl::Error&) {
        if (list.is_array()) std::abort();
        return;
    }
    if (!list.is_array() || listed.size() > list.size()) std::abort();
    // The containers keep the listing's order: each is the next item that
    // has a text id.
    std::size_t next = 0;
    for (const auto& container : listed) {
        while (next < list.size() && (!list[next].is_object() || text_member(list[next], "Id").empty())) ++next;
        if (next == list.size()) std::abort();
        const auto& item = list[next++];
        if (container.id.empty() || container.id != text_member(item, "Id")) std::abort();
        std::string name;
        if (auto names = item.find("Names"); names != item.end() && names->is_array() && !names->empty())
            name = (*names)[0].is_string() ? (*names)[0].get<std::string>() : "";
        const auto first = name.find_first_not_of('/');
        if (container.name != (first == std::string::npos ? "" : name.substr(first))) std::abort();
        const auto labels = item.find("Labels");
        for (const auto& [key, value] : container.labels)
            if (labels == item.end() || !labels->is_object() || !labels->contains(key) || (*labels)[key] != value)
                std::abort();
    }
    while (next < list.size() && (!list[next].is_object() || text_member(list[next], "Id").empty())) ++next;
    if (next != list.size()) std::abort();
}

bool says_no_such_container(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text.find("no such container") != std::string::npos || text.find("no such object") != std::string::npos;
}

void check_inspect(const unsigned char* data, std::size_t size) {
    static constexpr long statuses[] = {200, 404, 409, 500};
    kl::docker::api::Reply reply;
    reply.status = statuses[data[0] % 4];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto newline = rest.find('\n');
    const std::string reference(rest.substr(0, newline));
    reply.body = newline == std::string_view::npos ? std::string() : std::string(rest.substr(newline + 1));

    // A container is the one of that exact name, or of that full id; a
    // network the one of that full id or name.
    const auto network_exact = [](std::string_view ref, std::string_view id, std::string_view name) {
        return id == ref || name == ref;
    };
    const std::pair<kl::docker::ResolvedObject, bool (*)(std::string_view, std::string_view, std::string_view)>
        resolutions[] = {
            {kl::docker::api::resolution_from_inspect(reference, reply), kl::docker::is_exactly},
            {kl::docker::api::network_resolution_from_inspect(reference, reply), network_exact},
        };
    for (const auto& [resolved, exact] : resolutions) {
        switch (resolved.presence) {
            case Presence::present: {
                if (reply.status != 200 || resolved.id.empty() || !resolved.failure.empty()) std::abort();
                const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
                if (!doc.is_object() || text_member(doc, "Id") != resolved.id) std::abort();
                if (!exact(reference, resolved.id, text_member(doc, "Name"))) std::abort();
                break;
            }
            case Presence::absent:
                if (!resolved.id.empty() || !resolved.failure.empty()) std::abort();
                break;
            case Presence::unknown:
                // A 404 is absent only in Docker's words for a missing
                // object; a 404 of another kind is a refusal.
                if (!resolved.id.empty() || resolved.failure.empty()) std::abort();
                if (reply.status == 404 && exact == kl::docker::is_exactly && says_no_such_container(reply.body))
                    std::abort();
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    check_listing(std::string(reinterpret_cast<const char*>(data), size));
    if (size > 0) check_inspect(data, size);
    return 0;
}
