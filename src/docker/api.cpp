#include "docker/api.hpp"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/waits.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/refusal.hpp"
#include "http/transport.hpp"
#include "core/json_text.hpp"
#include "records/record.hpp"

namespace kl::docker::api {

namespace detail {

// The text of an error reply: the `message` member of its JSON body, or the
// body itself when it is not such JSON.
std::string error_text(const std::string& body) {
    try {
        auto j = kl::parse_json(body);
        if (j.is_object() && j.contains("message") && j["message"].is_string())
            return j["message"].get<std::string>();
    } catch (const Error&) {
        // Not JSON: the body text itself is the message.
    }
    return decode_utf8(body);
}

nlohmann::json parse_json(const std::string& body) {
    try {
        return kl::parse_json(body);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to deserialize JSON: {}", e.message()));
    }
}

nlohmann::ordered_json restart_policy(const std::string& policy) {
    nlohmann::ordered_json rp = nlohmann::ordered_json::object();
    if (policy == "always" || policy == "on-failure" || policy == "unless-stopped") {
        rp["Name"] = policy;
    } else if (policy.rfind("on-failure:", 0) == 0) {
        std::string_view count(policy);
        count.remove_prefix(std::string_view("on-failure:").size());
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        if (!count.empty() && ec == std::errc() && ptr == count.data() + count.size() && n >= 0 &&
            n <= std::numeric_limits<std::int32_t>::max()) {
            rp["Name"] = "on-failure";
            rp["MaximumRetryCount"] = n;
        } else {
            rp["Name"] = "no";
        }
    } else {
        rp["Name"] = "no";
    }
    return rp;
}

// "1.41" -> {1, 41}; nullopt when it is not two runs of decimal digits that
// fit an int (a sign or an overflow would make "1.-5" or "1.99999999999" an
// older version than ours).
std::optional<std::pair<int, int>> parse_api_version(std::string_view v) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    int major = 0, minor = 0;
    auto a = v.substr(0, dot), b = v.substr(dot + 1);
    const auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(a) || !digits(b)) return std::nullopt;
    // A number too large for an int is not read as 0.
    if (std::from_chars(a.data(), a.data() + a.size(), major).ec != std::errc()) return std::nullopt;
    if (std::from_chars(b.data(), b.data() + b.size(), minor).ec != std::errc()) return std::nullopt;
    return std::make_pair(major, minor);
}

std::string api_version_to_speak(std::string_view header) {
    const std::string theirs_text = trim(header);
    auto ours = parse_api_version(kApiVersion);
    auto theirs = parse_api_version(theirs_text);
    return theirs && *theirs < *ours ? theirs_text : std::string(kApiVersion);
}

// A question and a change alike wait for the engine's answer as long as the
// engine connection does (EngineSettings::timeout), and read its body
// without a limit.
http::Limits request_limits() { return {}; }

}  // namespace detail

using namespace detail;

namespace {

using ordered_json = nlohmann::ordered_json;

bool is_success(long status) { return (status >= 200 && status <= 299) || status == 304; }

}  // namespace

namespace detail {

// Cuts a streamed body into lines ("\r\n" or "\n"; empty lines dropped).
// Only the line still arriving is held, and no more of it than a reply body
// may hold: a line that never ends is a reply that never ends.
struct LineSplitter {
    const std::function<void(std::string_view)>& on_line;
    const std::function<void()>& on_too_long;
    std::string pending;  // an incomplete line

    void feed(std::string_view piece) {
        if (piece.size() > http::kHeldBodyBound - pending.size()) on_too_long();
        pending.append(piece);
        std::size_t pos = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', pos)) {
            emit(std::string_view(pending).substr(pos, nl - pos));
            pos = nl + 1;
        }
        pending.erase(0, pos);
    }
    void finish() { emit(pending); }  // a last line without "\n"
    void emit(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) on_line(line);
    }
};

}  // namespace detail

struct Engine::Impl {
    EngineSettings settings;
    http::Transport transport;
    std::optional<std::string> version;

    // One request; `path` already carries the version prefix where one
    // belongs. The lines of a streamed reply go to `on_line` as they arrive
    // and none is retained.
    http::Response perform(const std::string& method, const std::string& path, const std::string& query,
                           const std::string* body, const std::vector<http::Header>& extra_headers,
                           const std::function<void(std::string_view)>* on_line, const http::Limits& limits) {
        http::Request req;
        req.method = method;
        req.limits = limits;
        req.url = "http://localhost" + path;
        if (!query.empty()) req.url += "?" + query;
        req.headers = extra_headers;
        if (body) req.body = *body;

        http::Response res;
        try {
            if (on_line) {
                const std::function<void()> too_long = [&] {
                    throw Error::with_payload(http::too_large_text(method, path, http::kHeldBodyBound),
                                              http::Failure::too_large);
                };
                LineSplitter lines{*on_line, too_long, {}};
                std::string error_body;  // an error reply is kept for its message
                http::Sink sink;
                sink.on_data = [&](std::string_view piece) {
                    if (is_success(res.status)) {
                        lines.feed(piece);
                    } else {
                        if (piece.size() > http::kHeldBodyBound - error_body.size()) too_long();
                        error_body.append(piece);
                    }
                };
                sink.on_head = [&](const http::Response& head) { res.status = head.status; };
                res = transport.send(req, sink);
                res.body = std::move(error_body);
                if (is_success(res.status)) lines.finish();
            } else {
                res = transport.send(req);
            }
        } catch (Error& e) {
            const http::Failure* kind = e.payload<http::Failure>();
            if (kind && *kind == http::Failure::timed_out) throw Error::with_payload("Timeout error", NoAnswer{});
            throw;
        }
        if (!is_success(res.status)) {
            const std::string message = error_text(res.body);
            throw Error::with_payload(daemon_says(message), EngineRefusal{res.status, message});
        }
        return res;
    }

    void note_api_version(const http::Response& reply) {
        version = detail::api_version_to_speak(reply.header("Api-Version").value_or(""));
    }

    std::string versioned(const std::string& path, const http::Limits& limits) {
        if (!version) note_api_version(perform("GET", "/_ping", {}, nullptr, {}, nullptr, limits));
        return "/v" + *version + path;
    }
};

EngineSettings settings_from_env() {
    EngineSettings s;
    s.timeout = kl::process_waits().docker_answer;
    s.socket_path = "/var/run/docker.sock";
    const char* host = std::getenv("DOCKER_HOST");
    if (host) {
        std::string h(host);
        if (decode_utf8(h) == h && h.rfind("unix://", 0) == 0) s.socket_path = h.substr(7);
    }
    return s;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

namespace {

http::Transport engine_transport(const EngineSettings& settings) {
    http::Options options;
    options.unix_socket = settings.socket_path;
    options.default_headers = {{"content-type", "application/json"}};
    options.limits.head = settings.timeout;
    options.limits.connect = settings.connect_timeout;
    return http::Transport(std::move(options));
}

}  // namespace

Engine Engine::open(const EngineSettings& settings) {
    std::error_code ec;
    if (!std::filesystem::exists(settings.socket_path, ec))
        throw Error(fmt::format("Socket not found: {}", settings.socket_path));
    return Engine(std::make_unique<Impl>(Impl{settings, engine_transport(settings), std::nullopt}));
}

Engine Engine::another() const {
    return Engine(std::make_unique<Impl>(Impl{impl_->settings, engine_transport(impl_->settings), impl_->version}));
}

const std::string& Engine::api_version(const http::Limits& limits) {
    impl_->versioned("", limits);
    return *impl_->version;
}

void Engine::ping(const http::Limits& limits) {
    impl_->note_api_version(impl_->perform("GET", "/_ping", {}, nullptr, {}, nullptr, limits));
}

Reply Engine::get(const std::string& path, const std::string& query, const http::Limits& limits) {
    auto res = impl_->perform("GET", impl_->versioned(path, limits), query, nullptr, {}, nullptr, limits);
    return {res.status, std::move(res.body)};
}

Reply Engine::post(const std::string& path, const std::string& query, const std::string& body,
                   const http::Limits& limits) {
    auto res = impl_->perform("POST", impl_->versioned(path, limits), query, &body, {}, nullptr, limits);
    return {res.status, std::move(res.body)};
}

Reply Engine::del(const std::string& path, const std::string& query, const http::Limits& limits) {
    auto res = impl_->perform("DELETE", impl_->versioned(path, limits), query, nullptr, {}, nullptr, limits);
    return {res.status, std::move(res.body)};
}

Reply Engine::get_status(const std::string& path, const http::Limits& limits) { return send("GET", path, {}, {}, limits); }

Reply Engine::send(const std::string& method, const std::string& path, const std::string& query,
                   const std::string& body, const http::Limits& limits) {
    http::Request req;
    req.method = method;
    req.url = "http://localhost" + impl_->versioned(path, limits);
    if (!query.empty()) req.url += "?" + query;
    if (method != "GET") req.body = body;
    req.limits = limits;
    try {
        auto res = impl_->transport.send(req);
        return {res.status, std::move(res.body)};
    } catch (Error& e) {
        const http::Failure* kind = e.payload<http::Failure>();
        if (kind && *kind == http::Failure::timed_out) throw Error::with_payload("Timeout error", NoAnswer{});
        throw;
    }
}

void Engine::post_lines(const std::string& path, const std::string& query, const std::vector<http::Header>& headers,
                        const std::function<void(std::string_view)>& on_line, const http::Limits& limits) {
    std::string empty;
    impl_->perform("POST", impl_->versioned(path, limits), query, &empty, headers, &on_line, limits);
}

std::string escape(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += escape(k) + "=" + escape(v);
    }
    return out;
}

namespace {


Engine connect() {
    try {
        auto engine = Engine::open();
        engine.api_version();
        return engine;
    } catch (Error& e) {
        throw std::move(e).context("Failed to connect to Docker");
    }
}

// A regular expression that matches exactly `name`, with or without the
// engine's leading "/": the engine's name filter is a regular expression.
std::string exact_name_filter(const std::string& name) {
    std::string re = "^/?";
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c < 0x80) re += '\\';
        re += static_cast<char>(c);
    }
    return re + "$";
}

}  // namespace

ContainerState detail::state_from_inspect(const std::string& body) { return state_from_document(parse_json(body)); }

ContainerState detail::state_from_document(const nlohmann::json& j) {
    ContainerState s;
    s.presence = Presence::present;
    if (!j.is_object() || !j.contains("State") || !j["State"].is_object())
        throw Error("Failed to deserialize JSON: the inspect reply lacks `State`");
    const auto& state = j["State"];
    if (state.contains("Status") && state["Status"].is_string()) s.status = state["Status"].get<std::string>();
    if (state.contains("Health") && state["Health"].is_object() && state["Health"].contains("Status") &&
        state["Health"]["Status"].is_string())
        s.health = state["Health"]["Status"].get<std::string>();
    if (j.contains("Id") && j["Id"].is_string()) s.id = j["Id"].get<std::string>();
    s.running = state.contains("Running") && state["Running"].is_boolean() && state["Running"].get<bool>();
    return s;
}

void remove_after_failed_launch(Engine& engine, const std::string& id) {
    engine.del("/containers/" + escape(id), form_query({{"v", "true"}, {"force", "true"}}), request_limits());
}

bool ping() {
    try {
        Engine::open().ping();
        return true;
    } catch (...) {
        // Any failure means the Engine API is not usable; callers fall back.
        return false;
    }
}

namespace {

// The engine's replies to GET /version and GET /containers/json as their
// documented shapes: a known member of the wrong type, or given twice, makes
// the reply undecodable (the caller then asks the command line), where a
// loose reading would take a damaged reply for an answer.
struct VersionPlatform {
    std::string name;
};
KL_RECORD(VersionPlatform, "Platform", KL_FIELD("Name", name));

struct VersionComponent {
    std::string name;
    std::string version;
    std::optional<records::JsonBox> details;
};
KL_RECORD(VersionComponent, "ComponentVersion", KL_FIELD("Name", name), KL_FIELD("Version", version),
          KL_FIELD("Details", details));

struct VersionReply {
    std::optional<VersionPlatform> platform;
    std::optional<std::vector<VersionComponent>> components;
    std::optional<std::string> version;
    std::optional<std::string> api_version;
    std::optional<std::string> min_api_version;
    std::optional<std::string> git_commit;
    std::optional<std::string> go_version;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> kernel_version;
    std::optional<bool> experimental;
    std::optional<std::string> build_time;
};
KL_RECORD(VersionReply, "SystemVersion", KL_FIELD("Platform", platform), KL_FIELD("Components", components),
          KL_FIELD("Version", version), KL_FIELD("ApiVersion", api_version),
          KL_FIELD("MinAPIVersion", min_api_version), KL_FIELD("GitCommit", git_commit),
          KL_FIELD("GoVersion", go_version), KL_FIELD("Os", os), KL_FIELD("Arch", arch),
          KL_FIELD("KernelVersion", kernel_version), KL_FIELD("experimental", experimental),
          KL_FIELD("BuildTime", build_time));

struct NamedSummary {
    std::optional<std::vector<std::string>> names;
};
KL_RECORD(NamedSummary, "ContainerSummary", KL_FIELD("Names", names));

// Reads `body` as a `T`; throws "Failed to deserialize JSON: ..." when it
// is not one.
template <class T>
T decoded(const std::string& body) {
    try {
        return records::read_json<T>(body);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to deserialize JSON: {}", e.message()));
    }
}

// The engine answers with JSON objects. The record reader also takes a
// record in its array form, which is no answer of an engine: such a reply
// does not decode.
void require_objects(const std::string& body, bool listing, std::string_view expected) {
    const nlohmann::json doc = kl::parse_json_or_discarded(body);
    if (doc.is_discarded()) return;  // the reader says what is wrong with it
    const auto refuse = [&] { throw Error(fmt::format("Failed to deserialize JSON: invalid type: sequence, expected {}", expected)); };
    if (!listing) {
        if (doc.is_array()) refuse();
        return;
    }
    if (doc.is_array())
        for (const auto& element : doc)
            if (element.is_array()) refuse();
}

}  // namespace

std::string detail::version_in_reply(const std::string& body) {
    require_objects(body, false, "struct SystemVersion");
    return decoded<VersionReply>(body).version.value_or("unknown");
}

bool detail::names_in_listing(const std::string& body, const std::string& name) {
    require_objects(body, true, "struct ContainerSummary");
    // The listing is filtered by the exact name: an empty one is the
    // engine's word that no container has it. Rows none of which holds the
    // name are no answer of the engine's to that filter (a relay or a stand-in
    // answering something else): they tell nothing either way.
    bool listed = false;
    bool rows = false;
    for (const auto& summary : decoded<std::vector<NamedSummary>>(body)) {
        rows = true;
        for (const auto& text : summary.names.value_or(std::vector<std::string>{})) {
            const auto first = text.find_first_not_of('/');
            listed = listed || (first != std::string::npos && text.compare(first, std::string::npos, name) == 0);
        }
    }
    if (rows && !listed) throw Error(fmt::format("listagem ilegível: {}", kl::terminal_safe(body.substr(0, 200))));
    return listed;
}

std::string version() {
    auto engine = connect();
    return version(engine);
}

std::string version(Engine& engine) {
    return with_context("Failed to get Docker version", [&] {
        return version_in_reply(engine.get("/version", {}, request_limits()).body);
    });
}

bool container_exists(const std::string& name) {
    require_name(name, "container name");
    auto engine = connect();
    return container_exists(engine, name);
}

bool container_exists(Engine& engine, const std::string& name) {
    require_name(name, "container name");
    return with_context("Failed to check container", [&] {
        nlohmann::json filters = {{"name", {exact_name_filter(name)}}};
        return names_in_listing(engine
                                    .get("/containers/json",
                                         form_query({{"all", "true"}, {"size", "false"}, {"filters", filters.dump()}}),
                                         request_limits())
                                    .body,
                                name);
    });
}

void remove(const std::string& name) {
    require_name(name, "container name");
    auto engine = connect();
    remove(engine, name, name);
}

void remove(Engine& engine, const std::string& target, const std::string& name) {
    require_name(target, "container name");
    std::string path = "/containers/" + escape(target);
    try {
        engine.post(path + "/stop", form_query({{"t", "10"}}), {}, request_limits());
    } catch (const Error&) {
        // Already stopped, or gone: the forced removal below decides.
    }
    try {
        engine.del(path, form_query({{"v", "false"}, {"force", "true"}, {"link", "false"}}), request_limits());
    } catch (Error& e) {
        // A refusal reads as the command line's removal reads it, and
        // `docker rm -f` passes over a container that is not there.
        if (const auto* refusal = e.payload<EngineRefusal>()) {
            if (refusal->status == 404) return;
            throw Error("docker rm failed: " + refused(DockerCommand::rm, refusal->message).err);
        }
        throw std::move(e).context("Failed to remove container");
    }
    log_for(kApiTarget).info("Container removed: {}", name);
}

ContainerState container_state(Engine& engine, const std::string& name) {
    if (!is_probe_name(name)) return {};
    try {
        auto reply = engine.get_status("/containers/" + escape(name) + "/json", request_limits());
        if (reply.status == 404 && says_not_found(error_text(reply.body))) return absent_container();
        if (reply.status != 200) return {};
        return state_from_inspect(reply.body);
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        return {};                   // could not ask: unknown, never absent
    }
}

void list_running_with_label(Engine& engine, const std::string& label,
                             const std::function<void(const ListedContainer&)>& visit) {
    std::vector<std::optional<ContainerRow>> rows;
    try {
        rows = with_context("Failed to list containers", [&] {
            nlohmann::json filters = {{"label", {label}}};
            auto reply = engine.get("/containers/json", form_query({{"filters", filters.dump()}}), request_limits());
            return container_rows_of_each(reply.body, RowLabels::as_listed);
        });
    } catch (const Error& e) {
        // A refusal reads as `docker ps` writes it: its whole error output.
        if (const auto* refusal = e.payload<EngineRefusal>()) throw Error(daemon_says(refusal->message) + "\n");
        throw;
    }
    for (auto& row : rows) {
        ListedContainer container;
        if (row) {
            container.id = row->id.substr(0, 12);
            container.name = std::move(row->name);
            container.label_text = std::move(row->label_text);
            container.labels = std::move(row->labels);
        }
        visit(container);
    }
}

Presence presence(Engine& engine, ObjectKind kind, const std::string& name) {
    if (!is_probe_name(name)) return Presence::unknown;
    std::string path;
    switch (kind) {
        case ObjectKind::volume: path = "/volumes/" + escape(name); break;
        case ObjectKind::image: path = "/images/" + escape(name) + "/json"; break;
        case ObjectKind::network: path = "/networks/" + escape(name); break;
    }
    try {
        auto reply = engine.get_status(path, request_limits());
        if (reply.status == 200) return Presence::present;
        if (reply.status == 404 && says_not_found(error_text(reply.body))) return Presence::absent;
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        // Could not ask: unknown, never absent.
    }
    return Presence::unknown;
}


}  // namespace kl::docker::api
