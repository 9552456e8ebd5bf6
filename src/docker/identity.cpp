#include "docker/identity.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/refusal.hpp"
#include "core/json_text.hpp"
#include "http/transport.hpp"

namespace kl::docker {

bool is_full_id(std::string_view reference) {
    return reference.size() == 64 && std::all_of(reference.begin(), reference.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_exactly(std::string_view reference, std::string_view id, std::string_view name) {
    if (reference.empty()) return false;
    if (!id.empty() && id == reference) return true;
    // Docker answers a name before an id: a container merely named like a
    // full id is another one, and the container of that id is gone.
    if (is_full_id(reference)) return false;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name == reference;
}

bool says_no_exact_container(std::string_view refusal) {
    return says_not_found(refusal) ||
           refusal.find("Multiple IDs found with provided prefix") != std::string_view::npos;
}

bool is_exact_network(std::string_view reference, std::string_view id, std::string_view name) {
    return !reference.empty() && (id == reference || name == reference);
}

bool says_no_exact_network(std::string_view refusal) {
    const auto has = [&](std::string_view text) { return refusal.find(text) != std::string_view::npos; };
    // "network <name> not found", "No such network: <name>", and "network
    // <name> is ambiguous (2 matches found based on ID prefix)": a name is
    // matched before any prefix, so no network has it as its name.
    return has("not found") || has("No such network") || has("based on ID prefix");
}

namespace {

// A failure that answers every look the same: Docker did not answer, or its
// reply outgrew the bound a reply may hold. It ends the look in its own
// words, never read as an object of unknown presence.
bool ends_the_look(const Error& e) {
    if (is_no_answer(e)) return true;
    const auto* kind = e.payload<http::Failure>();
    return kind && *kind == http::Failure::too_large;
}

// How one kind of object is resolved: which inspected object the reference
// means, and which refusal says there is none.
struct Rules {
    bool (*exact)(std::string_view reference, std::string_view id, std::string_view name);
    bool (*says_none)(std::string_view refusal);
};
constexpr Rules kContainer{is_exactly, says_no_exact_container};
constexpr Rules kNetwork{is_exact_network, says_no_exact_network};

ResolvedObject found(std::string_view reference, const std::string& id, std::string_view name, const Rules& rules) {
    ResolvedObject r;
    if (rules.exact(reference, id, name)) {
        r.presence = Presence::present;
        r.id = id;
    } else {
        r.presence = Presence::absent;
    }
    return r;
}

ResolvedObject absent() {
    ResolvedObject r;
    r.presence = Presence::absent;
    return r;
}

ResolvedObject unknown(std::string failure) {
    ResolvedObject r;
    r.failure = std::move(failure);
    return r;
}

// Docker ran and refused to tell: `failure` as the step says it, and how
// docker ended for a run on the object to end the same way.
ResolvedObject refused_by_docker(std::string failure, CommandRefusal refusal) {
    ResolvedObject r = unknown(std::move(failure));
    r.refusal = std::move(refusal);
    return r;
}

ResolvedObject from_document(std::string_view reference, const nlohmann::json& doc, std::string_view text,
                             const Rules& rules) {
    // A document without an id is no container Docker described: it tells
    // nothing of the reference, never that nothing answers to it.
    if (!doc.is_object() || !doc.contains("Id") || !doc["Id"].is_string() ||
        doc["Id"].get_ref<const std::string&>().empty())
        return unknown(fmt::format("inspect ilegível: {}", trim(text)));
    const std::string name = doc.contains("Name") && doc["Name"].is_string() ? doc["Name"].get<std::string>() : "";
    return found(reference, doc["Id"].get<std::string>(), name, rules);
}

ResolvedObject from_reply(std::string_view reference, const api::Reply& reply, const Rules& rules) {
    if (reply.status != 200) {
        // The engine's own words say whether no object answers: a 404 of
        // another kind (a path the engine does not serve) is a refusal, as
        // the docker program reports it.
        const std::string text = api::detail::error_text(reply.body);
        if (rules.says_none(text)) return absent();
        const CommandRefusal refusal = refused(DockerCommand::inspect, text);
        return refused_by_docker(refusal_text(refusal), refusal);
    }
    return from_document(reference, kl::parse_json_or_discarded(reply.body), reply.body, rules);
}

// GET `path`, the inspect of `reference`, read by `rules`.
ResolvedObject resolved_by_engine(api::Engine& engine, const std::string& reference, const std::string& path,
                                  const Rules& rules) {
    if (!is_probe_name(reference)) return absent();
    api::Reply reply;
    try {
        reply = engine.get_status(path, api::detail::request_limits());
    } catch (const Error& e) {
        if (ends_the_look(e)) throw;
        return unknown(e.message());
    }
    return from_reply(reference, reply, rules);
}

// What an inspect that docker ended unsuccessfully says of `reference`:
// absent when its words say no object answers to it, else docker's refusal;
// `command` names the inspect when it fails without a word.
ResolvedObject refused_resolution(const kl::ProcessResult& r, const char* command, const std::string& reference,
                                  const Rules& rules) {
    const std::string err = trim(decode_utf8(r.err));
    if (rules.says_none(err)) return absent();
    return refused_by_docker(err.empty() ? fmt::format("{} {} failed ({})", command, reference, cli::exit_text(r)) : err,
                             CommandRefusal{r.exit_code, decode_utf8(r.err)});
}

// The inspect of a container reference that answered `doc`, read from
// `text`: present with the document only when it is the container the
// reference means and a whole document.
InspectedContainer with_document(std::string_view reference, const nlohmann::json& doc, std::string_view text) {
    InspectedContainer found;
    found.resolution = from_document(reference, doc, text, kContainer);
    if (found.resolution.presence != Presence::present) return found;
    if (!ContainerDocument::whole_document(doc)) {
        found.resolution = unknown(fmt::format("inspect ilegível: {}", trim(text)));
        return found;
    }
    found.document = std::make_shared<const ContainerDocument>(doc);
    return found;
}

InspectedContainer resolved_only(ResolvedContainer resolution) {
    InspectedContainer found;
    found.resolution = std::move(resolution);
    return found;
}

// `docker <inspect...> --format {{.Id}}<tab>{{.Name}} -- <reference>`, read
// by `rules`; `command` names it when it fails without a word.
ResolvedObject resolved_by_command_line(std::vector<std::string> inspect, const char* command,
                                        const std::string& reference, const Rules& rules) {
    if (!is_probe_name(reference)) return absent();
    inspect.insert(inspect.end(), {"--format", "{{.Id}}\t{{.Name}}", "--", reference});
    kl::ProcessResult r;
    try {
        r = cli::run_docker(inspect, CallLimits::query);
    } catch (const Error& e) {
        if (ends_the_look(e)) throw;
        return unknown(e.message());
    }
    if (!r.success()) return refused_resolution(r, command, reference, rules);
    const std::string out = trim(decode_utf8(r.out));
    const auto tab = out.find('\t');
    if (tab == std::string::npos || tab == 0 || out.find('\n') != std::string::npos)
        return unknown(fmt::format("inspect ilegível: {}", out));
    return found(reference, out.substr(0, tab), std::string_view(out).substr(tab + 1), rules);
}

}  // namespace

ResolvedContainer resolution_from_document(std::string_view reference, const nlohmann::json& doc,
                                           std::string_view text) {
    return from_document(reference, doc, text, kContainer);
}

namespace api {

ResolvedContainer resolve_container(Engine& engine, const std::string& reference) {
    return resolved_by_engine(engine, reference, "/containers/" + escape(reference) + "/json", kContainer);
}

ResolvedContainer resolution_from_inspect(std::string_view reference, const Reply& reply) {
    return from_reply(reference, reply, kContainer);
}

InspectedContainer inspect_container(Engine& engine, const std::string& reference) {
    if (!is_probe_name(reference)) return resolved_only(absent());
    Reply reply;
    try {
        reply = engine.get_status("/containers/" + escape(reference) + "/json", detail::request_limits());
    } catch (const Error& e) {
        if (ends_the_look(e)) throw;
        return resolved_only(unknown(e.message()));
    }
    if (reply.status != 200) return resolved_only(from_reply(reference, reply, kContainer));
    return with_document(reference, kl::parse_json_or_discarded(reply.body), reply.body);
}

ResolvedNetwork resolve_network(Engine& engine, const std::string& reference) {
    return resolved_by_engine(engine, reference, "/networks/" + escape(reference), kNetwork);
}

ResolvedNetwork network_resolution_from_inspect(std::string_view reference, const Reply& reply) {
    return from_reply(reference, reply, kNetwork);
}

}  // namespace api

namespace cli {

ResolvedContainer resolve_container(const std::string& reference) {
    return resolved_by_command_line({"inspect", "--type", "container"}, "docker inspect", reference, kContainer);
}

InspectedContainer inspect_container(const std::string& reference) {
    if (!is_probe_name(reference)) return resolved_only(absent());
    kl::ProcessResult r;
    try {
        r = run_docker({"inspect", "--type", "container", "--", reference}, CallLimits::query);
    } catch (const Error& e) {
        if (ends_the_look(e)) throw;
        return resolved_only(unknown(e.message()));
    }
    if (!r.success()) return resolved_only(refused_resolution(r, "docker inspect", reference, kContainer));
    // A list holding the one document.
    const std::string out = decode_utf8(r.out);
    const auto documents = kl::parse_json_or_discarded(out);
    if (!documents.is_array() || documents.size() != 1)
        return resolved_only(unknown(fmt::format("inspect ilegível: {}", trim(out))));
    return with_document(reference, documents[0], out);
}

ResolvedNetwork resolve_network(const std::string& reference) {
    return resolved_by_command_line({"network", "inspect"}, "docker network inspect", reference, kNetwork);
}

}  // namespace cli

namespace {

std::map<std::string, std::string> string_labels(const nlohmann::json& labels) {
    std::map<std::string, std::string> out;
    if (!labels.is_object()) return out;
    for (const auto& [key, value] : labels.items())
        if (value.is_string()) out.emplace(key, value.get<std::string>());
    return out;
}

std::string without_slash(std::string name) {
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
}

}  // namespace

namespace api {

namespace {

// The full listing already reads every label as a map; a row without an id
// is nothing to act on.
std::vector<ListedContainer> with_ids(std::vector<ContainerRow> rows) {
    std::vector<ListedContainer> out;
    for (auto& row : rows)
        if (!row.id.empty()) out.push_back({std::move(row.id), std::move(row.name), std::move(row.labels)});
    return out;
}

}  // namespace

std::vector<ListedContainer> list_containers_labelled(Engine& engine, const std::string& label) {
    // Whole labels, as an inspect gives them on the command line.
    return with_ids(list_containers(engine, label, detail::RowLabels::exact));
}

std::vector<ListedContainer> parse_labelled_listing(const std::string& body) {
    return with_ids(detail::container_rows(body));
}

}  // namespace api

namespace cli {

std::vector<ListedContainer> parse_labelled_lines(std::string_view output) {
    std::vector<ListedContainer> out;
    for (const std::string& text : split_lines(output)) {
        const std::string_view line = text;
        const auto first = line.find('\t');
        const auto second = first == std::string_view::npos ? first : line.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        const auto labels = kl::parse_json_or_discarded(line.substr(second + 1));
        ListedContainer container;
        container.id = trim(line.substr(0, first));
        container.name = without_slash(trim(line.substr(first + 1, second - first - 1)));
        if (container.id.empty()) continue;
        container.labels = string_labels(labels);
        out.push_back(std::move(container));
    }
    return out;
}

std::vector<ListedContainer> list_containers_labelled(const std::string& label) {
    const auto listing = with_context("Failed to list containers", [&] {
        return run_docker({"ps", "-a", "-q", "--no-trunc", "--filter", "label=" + label}, CallLimits::query);
    });
    if (!listing.success()) throw Error(trim(decode_utf8(listing.err))).context("Failed to list containers");
    std::vector<std::string> args = {"inspect", "--type", "container", "--format",
                                     "{{.Id}}\t{{.Name}}\t{{json .Config.Labels}}", "--"};
    const std::size_t without_ids = args.size();
    for (const std::string& line : split_lines(decode_utf8(listing.out)))
        if (std::string id = trim(line); is_probe_name(id)) args.push_back(std::move(id));
    if (args.size() == without_ids) return {};
    const auto inspected = with_context("Failed to list containers", [&] { return run_docker(args, CallLimits::query); });
    // A container removed between the listing and the inspect is left out;
    // any other refusal is a listing that cannot be had.
    if (!inspected.success() && !says_no_exact_container(decode_utf8(inspected.err)))
        throw Error(trim(decode_utf8(inspected.err))).context("Failed to list containers");
    return parse_labelled_lines(decode_utf8(inspected.out));
}

}  // namespace cli

}  // namespace kl::docker
