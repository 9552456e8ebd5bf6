// The instance inspections' readings and listings through the Engine API:
// the text the command line's Go templates print, rendered from the inspect
// document (Docker's typed fields: what a container lacks reads as empty) or
// from the container listing.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/document_look.hpp"
#include "docker/forms.hpp"
#include "docker/identity.hpp"
#include "docker/listed_health.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

using namespace detail;

namespace {

std::string text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return {};
}

std::string host_address(const std::string& ip, const std::string& port) {
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

std::string render(const nlohmann::json& doc, InspectReading what) {
    const auto& state = member(doc, "State");
    const auto& config = member(doc, "Config");
    const auto& settings = member(doc, "NetworkSettings");
    std::string out;
    switch (what) {
        case InspectReading::state_status: return text(member(state, "Status"));
        case InspectReading::health_status: return text(member(member(state, "Health"), "Status"));
        case InspectReading::status_mounts:
        case InspectReading::mount_lines: {
            const auto& mounts = member(doc, "Mounts");
            if (!mounts.is_array()) return out;
            for (const auto& m : mounts) {
                if (what == InspectReading::status_mounts)
                    out += fmt::format("{}|{}|{}|{} ", text(member(m, "Type")), text(member(m, "Name")),
                                       text(member(m, "Destination")), text(member(m, "Source")));
                else
                    out += fmt::format("{}|{}|{}|{}|{}\n", text(member(m, "Type")), text(member(m, "Name")),
                                       text(member(m, "Source")), text(member(m, "Destination")),
                                       member(m, "RW") == true ? "true" : "false");
            }
            return out;
        }
        case InspectReading::network_names:
            for (const auto& name : sorted_keys(member(settings, "Networks"))) out += name + " ";
            return out;
        case InspectReading::port_bindings: {
            const auto& ports = member(settings, "Ports");
            for (const auto& key : sorted_keys(ports)) {
                const auto& bindings = ports[key];
                std::string host;
                if (bindings.is_array() && !bindings.empty()) host = text(member(bindings[0], "HostPort"));
                out += fmt::format("{}={} ", key, host);
            }
            return out;
        }
        case InspectReading::config_image: return text(member(config, "Image"));
        case InspectReading::env_lines: {
            const auto& env = member(config, "Env");
            if (env.is_array())
                for (const auto& e : env) out += text(e) + "\n";
            return out;
        }
        case InspectReading::networks_and_healthcheck: {
            const auto& networks = member(settings, "Networks");
            const auto& health = member(config, "Healthcheck");
            return (networks.is_null() ? std::string("null") : networks.dump()) + "\t" +
                   (health.is_null() ? std::string("null") : health.dump());
        }
        case InspectReading::labels_json: {
            const auto& labels = member(config, "Labels");
            return labels.is_null() ? std::string("null") : labels.dump();
        }
        case InspectReading::port_lines: {
            // `docker port` sorts its lines as docker sorts names: 80/tcp
            // before 100/tcp before 443/tcp.
            std::vector<std::string> lines;
            const auto& ports = member(settings, "Ports");
            for (const auto& key : sorted_keys(ports)) {
                const auto& bindings = ports[key];
                if (!bindings.is_array()) continue;
                for (const auto& b : bindings)
                    lines.push_back(fmt::format("{} -> {}", key,
                                                host_address(text(member(b, "HostIp")), text(member(b, "HostPort")))));
            }
            for (const auto& line : in_docker_order(std::move(lines))) out += line + "\n";
            return out;
        }
    }
    return out;
}

// The command line's template stops on a container without a health check:
// it prints nothing and fails.
std::optional<Reading> without_health(const nlohmann::json& doc, InspectReading what) {
    if (what == InspectReading::health_status && member(member(doc, "State"), "Health").is_null())
        return Reading{false, {}, "template parsing error: map has no entry for key \"Health\""};
    return std::nullopt;
}

constexpr InspectReading kEveryReading[] = {
    InspectReading::state_status,  InspectReading::health_status, InspectReading::status_mounts,
    InspectReading::network_names, InspectReading::port_bindings, InspectReading::config_image,
    InspectReading::env_lines,     InspectReading::networks_and_healthcheck, InspectReading::mount_lines,
    InspectReading::port_lines,    InspectReading::labels_json,
};

// A look whose readings are rendered from the document of its one inspect,
// all at once: the texts are small, while a command that keeps a look of
// each of hundreds of containers would otherwise hold every whole document.
class DocumentLook final : public ContainerLook {
public:
    DocumentLook(ContainerState state, const nlohmann::json& doc) : ContainerLook(std::move(state)) {
        for (InspectReading what : kEveryReading) {
            auto failed = without_health(doc, what);
            readings_[index(what)] = failed ? std::move(*failed) : Reading{true, trim(render(doc, what)), {}};
        }
    }
    Reading reading(InspectReading what) const override { return readings_[index(what)]; }

private:
    static std::size_t index(InspectReading what) { return static_cast<std::size_t>(what); }
    Reading readings_[std::size(kEveryReading)];
};

// A look taken from a container's row of the listing of every container:
// its state and the readings that row carries (state, health, mounts,
// networks, ports, labels), each rendered as from the inspect document when
// it is read: a command looks at hundreds of containers at once and reads one
// or two readings of each. Any other reading is asked for when needed.
class ListingLook final : public ContainerLook {
public:
    ListingLook(ContainerState state, nlohmann::json doc, ReadingAsker ask)
        : ContainerLook(std::move(state)), doc_(std::move(doc)), ask_(std::move(ask)) {}
    Reading reading(InspectReading what) const override {
        if (std::find(std::begin(kListedReadings), std::end(kListedReadings), what) == std::end(kListedReadings))
            return ask_(what);
        if (auto failed = without_health(doc_, what)) return std::move(*failed);
        return Reading{true, trim(render(doc_, what)), {}};
    }

private:
    static constexpr InspectReading kListedReadings[] = {
        InspectReading::state_status, InspectReading::health_status, InspectReading::status_mounts,
        InspectReading::network_names, InspectReading::port_bindings, InspectReading::labels_json,
    };
    nlohmann::json doc_;
    ReadingAsker ask_;
};

// The part of an inspect document that a listing row carries, in the
// document's shape, so that the readings render as they do from an inspect;
// none for a row that cannot tell all of them. Only a running container
// (whose row shows its health) and one never started (which has no health
// yet, check or not) are told from their row: a stopped, paused or
// restarting container keeps a health the row does not show.
std::optional<nlohmann::json> listed_document(const nlohmann::json& row) {
    const auto& id = member(row, "Id");
    const auto& state = member(row, "State");
    if (!id.is_string() || !state.is_string()) return std::nullopt;
    const std::string status = state.get<std::string>();
    if (status != "running" && status != "created") return std::nullopt;
    nlohmann::json doc_state{{"Status", status}, {"Running", status == "running"}};
    if (status == "running") {
        const auto& text = member(row, "Status");
        if (!text.is_string()) return std::nullopt;
        if (auto health = listed_health(text.get<std::string>())) doc_state["Health"] = {{"Status", *health}};
    }
    // The listing gives each published port as a row of its own; the inspect
    // document groups them under "<port>/<protocol>", null when none is
    // published.
    nlohmann::json ports = nlohmann::json::object();
    const auto& listed_ports = member(row, "Ports");
    if (listed_ports.is_array())
        for (const auto& p : listed_ports) {
            const auto& private_port = member(p, "PrivatePort");
            if (!private_port.is_number_unsigned()) continue;
            const std::string key = private_port.dump() + "/" + text(member(p, "Type"));
            auto& bindings = ports[key];
            const auto& public_port = member(p, "PublicPort");
            if (!public_port.is_number_unsigned() || public_port.get<std::uint64_t>() == 0) continue;
            if (!bindings.is_array()) bindings = nlohmann::json::array();
            bindings.push_back({{"HostIp", text(member(p, "IP"))}, {"HostPort", public_port.dump()}});
        }
    return nlohmann::json{{"Id", id},
                          {"State", std::move(doc_state)},
                          {"Config", {{"Labels", member(row, "Labels")}}},
                          {"Mounts", member(row, "Mounts")},
                          {"NetworkSettings",
                           {{"Networks", member(member(row, "NetworkSettings"), "Networks")}, {"Ports", std::move(ports)}}}};
}

// The look at a container no one has by that name.
class AbsentLook final : public ContainerLook {
public:
    explicit AbsentLook(const std::string& name)
        : ContainerLook(absent_container()), missing_{false, {}, "Error: No such object: " + name} {}
    Reading reading(InspectReading) const override { return missing_; }

private:
    Reading missing_;
};

}  // namespace

}  // namespace kl::docker::api

namespace kl::docker {

std::shared_ptr<const ContainerLook> look_from_document(std::string_view reference, nlohmann::json doc,
                                                        std::string_view text) {
    const ResolvedContainer resolved = resolution_from_document(reference, doc, text);
    if (resolved.presence == Presence::absent) return absent_look(std::string(reference));
    if (resolved.presence != Presence::present) return nullptr;
    ContainerState state;
    try {
        state = api::detail::state_from_document(doc);
    } catch (const Error&) {
        return nullptr;  // no `State` to read: could not tell, as container_state says
    }
    return std::make_shared<api::DocumentLook>(std::move(state), doc);
}

std::shared_ptr<const ContainerLook> absent_look(const std::string& name) {
    return std::make_shared<api::AbsentLook>(name);
}

std::optional<std::string> listed_health(std::string_view status) {
    if (status.empty() || status.back() != ')') return std::nullopt;
    const auto open = status.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view health = status.substr(open + 2, status.size() - open - 3);
    if (health.starts_with("health: ")) health.remove_prefix(8);
    return std::string(health);
}

}  // namespace kl::docker

namespace kl::docker::api {

// A listing of containers as the looks keep it: a busy host lists hundreds
// of thousands, of which a command looks at a few. What each row is called
// (its id, its names) is kept of every row; the rest of a row is read again
// from the reply's text when it is looked at.
struct EveryContainer {
    struct Row {
        std::size_t from = 0, size = 0;               // its text in `body`
        std::size_t names_from = 0, names_count = 0;  // its names in `names`
        bool has_id = false;                          // its Id is a text, the first of its names
    };
    std::string body;
    std::vector<Row> rows;
    // Each row's id (when it has one), then its names, as texts in `words`.
    std::string words;
    std::vector<std::pair<std::size_t, std::size_t>> names;

    std::string_view word(std::size_t at) const { return std::string_view(words).substr(names[at].first, names[at].second); }
    std::optional<std::string_view> id(const Row& row) const {
        if (!row.has_id) return std::nullopt;
        return word(row.names_from);
    }
    std::span<const std::pair<std::size_t, std::size_t>> names_of(const Row& row) const {
        const std::size_t first = row.names_from + (row.has_id ? 1 : 0);
        return {names.data() + first, row.names_count};
    }
    // What a look reads of a row: its Id, Names, State, Status, Labels, Ports,
    // Mounts, image, and the names of its networks; what no look reads (the
    // command, each network's endpoint) is never built.
    nlohmann::json row(const Row& row) const {
        return kl::parse_json_pruned(std::string_view(body).substr(row.from, row.size),
                                     [](std::span<const std::string> where, const std::string& key) {
            if (where.size() == 1)  // a member of the row
                return key == "Id" || key == "Names" || key == "State" || key == "Status" || key == "Labels" ||
                       key == "Ports" || key == "Mounts" || key == "NetworkSettings" || key == "Image" ||
                       key == "ImageID";
            if (where[1] != "NetworkSettings") return true;
            // Of the network settings, the networks by name, and nothing of each.
            return where.size() == 2 ? key == "Networks" : where.size() == 3;
        });
    }
};

namespace {

// Reads a listing's rows: where each lies and what it is called. The
// listing reads as container summaries when each row is an object whose
// names (when it has any) are texts.
class ListingSink : public kl::JsonRowSink {
public:
    explicit ListingSink(EveryContainer& listing) : listing_(listing) {}
    bool summaries = true;

    void row(bool object) override {
        if (!object) summaries = false;
        start_row();
    }
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        const std::string& member = path[0];
        if (path.size() == 1) {
            // A member given twice counts as its later value.
            if (member == "Id") {
                id_ = kind == Kind::string ? std::optional<std::string>(std::move(text)) : std::nullopt;
            } else if (member == "Names") {
                names_.clear();
                names_are_texts_ = kind == Kind::array;
            }
            return;
        }
        if (path.size() == 2 && member == "Names" && names_are_texts_) {
            if (kind == Kind::string) names_.push_back(std::move(text));
            else names_are_texts_ = false;
        }
    }
    void row_end(std::string_view text) override {
        if (!names_are_texts_) summaries = false;
        if (!summaries) return;
        EveryContainer::Row row;
        row.from = static_cast<std::size_t>(text.data() - listing_.body.data());
        row.size = text.size();
        row.names_from = listing_.names.size();
        row.has_id = id_.has_value();
        if (id_) add(*id_);
        for (const std::string& name : names_) add(name);
        row.names_count = names_.size();
        listing_.rows.push_back(row);
    }

private:
    void start_row() {
        id_.reset();
        names_.clear();
        names_are_texts_ = true;  // a row without names has none
    }
    void add(const std::string& word) {
        listing_.names.emplace_back(listing_.words.size(), word.size());
        listing_.words += word;
    }

    EveryContainer& listing_;
    std::optional<std::string> id_;
    std::vector<std::string> names_;
    bool names_are_texts_ = true;
};

// The listing of `body`; none when it does not read as container
// summaries (objects whose names are texts). Throws kl::Error for a body
// that is not JSON or too large.
std::shared_ptr<EveryContainer> read_listing(std::string body) {
    auto listing = std::make_shared<EveryContainer>();
    listing->body = std::move(body);
    ListingSink sink(*listing);
    if (!kl::scan_json_rows(listing->body, sink) || !sink.summaries) return nullptr;
    return listing;
}

}  // namespace

std::optional<nlohmann::json> detail::listed_rows(const std::string& body) {
    const auto listing = read_listing(body);
    if (!listing) return std::nullopt;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : listing->rows) rows.push_back(listing->row(row));
    return rows;
}

namespace {

// One listing of the containers `query` asks for; none when it cannot be
// read; throws only when the engine did not answer in time.
std::shared_ptr<const EveryContainer> listed(Engine& engine, const std::vector<std::pair<std::string, std::string>>& query) {
    try {
        Reply reply = engine.get("/containers/json", form_query(query), request_limits());
        // A listing that does not read as container summaries (objects whose
        // names are texts) tells nothing: each container is asked about on
        // its own rather than taken for absent.
        return read_listing(std::move(reply.body));
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        // A listing past the bound a reply may hold is no listing to fall
        // back from: each look would meet the same, and the command ends
        // saying so rather than showing what it could not read.
        if (const auto* kind = e.payload<http::Failure>(); kind && *kind == http::Failure::too_large) throw;
        return nullptr;  // each is looked at on its own
    }
}

// The row of each of `names` in `listing` (null where it has none), matched
// as a container answers: to its own names (a link's name holds a "/") and
// to its full id; never to a prefix of it, and a full id never to a
// container merely named so. The first row that matches stands.
std::vector<const EveryContainer::Row*> rows_named(const EveryContainer& listing, const std::vector<std::string>& names) {
    struct Found {
        const EveryContainer::Row* by_name = nullptr;
        const EveryContainer::Row* by_id = nullptr;
    };
    std::unordered_map<std::string_view, Found> asked;
    for (const std::string& name : names)
        if (is_probe_name(name)) asked.emplace(name, Found{});
    if (!asked.empty())
        for (const auto& row : listing.rows) {
            if (const auto id = listing.id(row))
                if (auto it = asked.find(*id); it != asked.end() && !it->second.by_id) it->second.by_id = &row;
            for (const auto& [from, size] : listing.names_of(row)) {
                const std::string_view name = std::string_view(listing.words).substr(from, size);
                if (!name.starts_with('/') || name.find('/', 1) != std::string_view::npos) continue;
                if (auto it = asked.find(name.substr(1)); it != asked.end() && !it->second.by_name)
                    it->second.by_name = &row;
            }
        }
    std::vector<const EveryContainer::Row*> found(names.size(), nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto it = asked.find(names[i]);
        if (it == asked.end()) continue;
        found[i] = it->second.by_name && !is_full_id(names[i]) ? it->second.by_name : it->second.by_id;
    }
    return found;
}

// The look its row gives; none when the row cannot tell what a look shows.
std::shared_ptr<const ContainerLook> look_from_row(const EveryContainer& listing, const EveryContainer::Row& listed,
                                                   const std::string& name,
                                                   const std::function<ReadingAsker(const std::string&)>& asker) {
    auto doc = listed_document(listing.row(listed));
    if (!doc) return nullptr;
    ContainerState state = detail::state_from_document(*doc);
    return std::make_shared<ListingLook>(std::move(state), std::move(*doc), asker(name));
}

}  // namespace

std::shared_ptr<const EveryContainer> list_every_container(Engine& engine) { return listed(engine, {{"all", "1"}}); }

std::shared_ptr<const EveryContainer> list_labelled_containers(Engine& engine) {
    return listed(engine, {{"all", "1"}, {"filters", R"({"label":["kl_managed=true"]})"}});
}

std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(
    const std::shared_ptr<const EveryContainer>& listing, const std::vector<std::string>& names,
    const std::function<ReadingAsker(const std::string&)>& asker) {
    std::vector<std::shared_ptr<const ContainerLook>> looks(names.size());
    if (!listing) return looks;
    const auto rows = rows_named(*listing, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!is_probe_name(names[i])) continue;
        looks[i] = rows[i] ? look_from_row(*listing, *rows[i], names[i], asker) : absent_look(names[i]);
    }
    return looks;
}

bool is_listable_id(const std::string& id) {
    return id.size() >= 12 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The listing of the containers of `ids` alone. The engine finds each in its
// index of ids, never walking the containers it holds.
std::shared_ptr<const EveryContainer> list_containers_of_ids(Engine& engine, const std::vector<std::string>& ids) {
    nlohmann::json filter = {{"id", ids}};
    return listed(engine, {{"all", "1"}, {"filters", filter.dump()}});
}

}  // namespace

std::vector<std::shared_ptr<const ContainerLook>> look_at_home_containers(
    Engine& engine, const std::vector<std::string>& names, const std::vector<std::string>& ids,
    const std::shared_ptr<const EveryContainer>& labelled,
    const std::function<ReadingAsker(const std::string&)>& asker) {
    std::vector<std::shared_ptr<const ContainerLook>> looks(names.size());
    std::vector<std::size_t> unlisted;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (is_probe_name(names[i])) unlisted.push_back(i);
    // Each listing answers the names it has a row for; the others stay for
    // the next. A row stands for a name only when the container still
    // carries that name (a container made anew under it has another id).
    const auto answer = [&](const std::shared_ptr<const EveryContainer>& listing, std::vector<std::size_t> asked) {
        if (!listing) return false;
        std::vector<std::string> asked_names;
        for (const std::size_t i : asked) asked_names.push_back(names[i]);
        const auto found = rows_named(*listing, asked_names);
        std::vector<std::size_t> left;
        for (std::size_t k = 0, j = 0; k < unlisted.size(); ++k) {
            const std::size_t i = unlisted[k];
            if (j < asked.size() && asked[j] == i) {
                if (const auto* row = found[j++]) {
                    looks[i] = look_from_row(*listing, *row, names[i], asker);
                    continue;
                }
            }
            left.push_back(i);
        }
        unlisted = std::move(left);
        return true;
    };
    // A labelled listing begun ahead (the records seemed to keep no ids) is
    // read first: the engine has answered it already.
    bool labelled_read = answer(labelled, unlisted);
    // Those the records know an id of: one listing of those ids, which the
    // engine finds in its index of ids. It reads only the home's own
    // containers, however many the engine holds and whichever labels they
    // carry: the kl_managed=true listing holds every home's on the engine.
    std::vector<std::size_t> by_id;
    std::vector<std::string> listed_ids;
    const auto known_ids = [&] {
        by_id.clear();
        listed_ids.clear();
        for (const std::size_t i : unlisted)
            if (i < ids.size() && is_listable_id(ids[i])) {
                by_id.push_back(i);
                listed_ids.push_back(ids[i]);
            }
    };
    known_ids();
    // The engine matches each row a short id finds against the filter's ids
    // one by one, each a pattern compiled anew (a full id it matches at
    // once): the work grows with the short ids times all of them, a second
    // of its time for 500 short ids. Past a hundred times a hundred, the
    // labelled listing, which grows with the containers it holds, answers
    // first.
    constexpr std::size_t most_patterns = 100 * 100;
    const auto too_many = [&] {
        const auto short_ids = static_cast<std::size_t>(
            std::count_if(listed_ids.begin(), listed_ids.end(), [](const std::string& id) { return id.size() < 64; }));
        return short_ids * listed_ids.size() > most_patterns;
    };
    if (too_many() && !labelled_read) {
        labelled_read = answer(list_labelled_containers(engine), unlisted);
        known_ids();
    }
    const bool ids_listed =
        !too_many() && (by_id.size() >= 2 || (by_id.size() == 1 && unlisted.size() >= 2));
    if (ids_listed) answer(list_containers_of_ids(engine, listed_ids), by_id);
    // One name left (a container removed, or made anew): its own inspect
    // costs the engine least.
    if (unlisted.size() < 2) return looks;
    // Several the records know no id of: the labelled listing finds those
    // this program made. Never after the listing of ids, so that a look
    // takes at most two listings.
    if (!ids_listed && !labelled_read) {
        answer(list_labelled_containers(engine), unlisted);
        if (unlisted.size() < 2) return looks;
    }
    // Several still: one listing of every container. A listing by name costs
    // the engine more than that on a busy host: it matches a name filter as
    // a pattern, compiled anew for each container it holds.
    // Those it has no row for are no container's; without it, each is
    // asked about on its own.
    if (answer(list_every_container(engine), unlisted))
        for (const std::size_t i : unlisted) looks[i] = absent_look(names[i]);
    return looks;
}

std::string render_reading(std::string_view inspect_json, InspectReading what) {
    auto doc = parse_json(std::string(inspect_json));
    if (!doc.is_object()) throw Error("an inspect document must be a JSON object");
    return trim(render(doc, what));
}

Reading read_container(Engine& engine, const std::string& name, InspectReading what) {
    if (!is_probe_name(name)) return Reading{false, {}, fmt::format("invalid container name `{}`", name)};
    Reply reply = engine.send("GET", "/containers/" + escape(name) + "/json", {}, {}, request_limits());
    if (reply.status == 404 && says_not_found(error_text(reply.body)))
        return Reading{false, {}, "Error: No such object: " + name};
    if (reply.status != 200)
        return Reading{false, {}, refusal_text(refused(DockerCommand::inspect, error_text(reply.body)))};
    if (what == InspectReading::health_status)
        if (auto failed = without_health(parse_json(reply.body), what)) return *failed;
    return Reading{true, render_reading(reply.body, what), {}};
}

namespace {

// A row as `docker ps --format` prints it for `listing`, appended to `out`.
void add_container_line(std::string& out, const nlohmann::json& row, ContainerListing listing) {
    {
        // `docker ps` shows a container's own names (not its link names)
        // without the leading "/", separated by commas.
        std::string names;
        const auto& listed = member(row, "Names");
        if (listed.is_array())
            for (const auto& n : listed) {
                std::string name = text(n);
                if (!name.empty() && name[0] == '/') name.erase(0, 1);
                if (name.find('/') != std::string::npos) continue;
                if (!names.empty()) names += ",";
                names += name;
            }
        const auto& labels = member(row, "Labels");
        const auto label = [&](const char* key) { return text(member(labels, key)); };
        if (listing == ContainerListing::managed)
            out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", names, label("kl_kingdom"), label("kl_type"),
                               text(member(row, "State")),
                               listed_image(text(member(row, "Image")), text(member(row, "ImageID"))),
                               text(member(row, "Status")));
        else
            out += fmt::format("{}\t{}\t{}\t{}\n", names, text(member(row, "State")),
                               listed_image(text(member(row, "Image")), text(member(row, "ImageID"))),
                               label("kl_managed"));
    }
}

// The rows as `docker ps --format` prints them for `listing`.
std::string containers_text(const nlohmann::json& rows, ContainerListing listing) {
    std::string out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) add_container_line(out, row, listing);
    return out;
}

}  // namespace

std::string list_containers(Engine& engine, ContainerListing listing) {
    std::vector<std::pair<std::string, std::string>> query{{"all", "1"}};
    if (listing == ContainerListing::managed) query.emplace_back("filters", R"({"label":["kl_managed=true"]})");
    Reply reply = with_context("Failed to list containers",
                               [&] { return engine.get("/containers/json", form_query(query), request_limits()); });
    return containers_text(parse_json(reply.body), listing);
}

std::string listed_containers_text(const EveryContainer& listing) {
    std::string out;
    for (const auto& row : listing.rows) add_container_line(out, listing.row(row), ContainerListing::all);
    return out;
}

std::optional<std::string> disconnect_network(Engine& engine, const std::string& network,
                                              const std::string& container) {
    require_name(network, "network name");
    require_name(container, "container name");
    nlohmann::json body{{"Container", container}};
    Reply reply = engine.send("POST", "/networks/" + escape(network) + "/disconnect", {}, body.dump(),
                              request_limits());
    if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
    return refusal_text(refused(DockerCommand::network_disconnect, error_text(reply.body)));
}

}  // namespace kl::docker::api
