#include "docker/api.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/common.hpp"

namespace kl::docker::api {

namespace {

using ordered_json = nlohmann::ordered_json;

bool is_success(long status) { return (status >= 200 && status <= 299) || status == 304; }

// The text of an error reply: the `message` member of its JSON body, or the
// body itself when it is not such JSON.
std::string error_text(const std::string& body) {
    try {
        auto j = nlohmann::json::parse(body);
        if (j.is_object() && j.contains("message") && j["message"].is_string())
            return j["message"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
        // Not JSON: the body text itself is the message.
    }
    return decode_utf8(body);
}

struct Transfer {
    CURL* curl = nullptr;
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds limit{0};
    bool headers_done = false;
    bool timed_out = false;
    long status = 0;
    std::string body;
    std::string api_version_header;
    const std::function<void(std::string_view)>* on_line = nullptr;
    std::string pending;  // an incomplete streamed line

    void feed_lines(std::string_view data) {
        pending.append(data);
        std::size_t pos = 0;
        while (true) {
            auto nl = pending.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string_view line(pending.data() + pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) (*on_line)(line);
            pos = nl + 1;
        }
        pending.erase(0, pos);
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t->api_version_header.clear();
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {  // an interim 1xx reply is followed by the real one
            t->status = code;
            t->headers_done = true;
        }
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (name == "api-version") t->api_version_header = trim(line.substr(colon + 1));
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    if (t->on_line && is_success(t->status)) {
        try {
            t->feed_lines(chunk);
        } catch (...) {
            return 0;  // aborts the transfer; reported as a transport failure
        }
    } else {
        t->body.append(chunk);
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->headers_done && std::chrono::steady_clock::now() - t->start > t->limit) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

void global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ok) throw Error("the HTTP library could not be initialised");
}

// "1.41" -> {1, 41}; nullopt when it is not two decimal numbers.
std::optional<std::pair<int, int>> parse_api_version(std::string_view v) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    int major = 0, minor = 0;
    auto a = v.substr(0, dot), b = v.substr(dot + 1);
    if (a.empty() || b.empty()) return std::nullopt;
    if (std::from_chars(a.data(), a.data() + a.size(), major).ptr != a.data() + a.size()) return std::nullopt;
    if (std::from_chars(b.data(), b.data() + b.size(), minor).ptr != b.data() + b.size()) return std::nullopt;
    return std::make_pair(major, minor);
}

}  // namespace

struct Engine::Impl {
    EngineSettings settings;
    CURL* curl = nullptr;
    std::optional<std::string> version;

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }

    // One request. `versioned` puts the API version prefix before `path`.
    Transfer perform(const std::string& method, const std::string& path, const std::string& query,
                     const std::string* body, const std::vector<std::string>& extra_headers,
                     const std::function<void(std::string_view)>* on_line) {
        Transfer t;
        t.curl = curl;
        t.limit = settings.timeout;
        t.on_line = on_line;
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_easy_reset(curl);  // keeps the open connection for the next request
        std::string url = "http://localhost" + path;
        if (!query.empty()) url += "?" + query;
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, settings.socket_path.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        } else if (method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        t.start = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);

        if (t.timed_out) throw Error("Timeout error");
        if (rc != CURLE_OK) throw Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        if (!is_success(t.status))
            throw Error(fmt::format("Docker responded with status code {}: {}", t.status, error_text(t.body)));
        if (on_line && !t.pending.empty()) (*on_line)(t.pending);  // a last line without "\n"
        return t;
    }

    void note_api_version(const std::string& header) {
        auto ours = parse_api_version(kApiVersion);
        auto theirs = parse_api_version(header);
        if (theirs && *theirs < *ours)
            version = header;
        else
            version = std::string(kApiVersion);
    }

    std::string versioned(const std::string& path) {
        if (!version) {
            auto t = perform("GET", "/_ping", {}, nullptr, {}, nullptr);
            note_api_version(t.api_version_header);
        }
        return "/v" + *version + path;
    }
};

EngineSettings settings_from_env() {
    EngineSettings s;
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

Engine Engine::open(const EngineSettings& settings) {
    std::error_code ec;
    if (!std::filesystem::exists(settings.socket_path, ec))
        throw Error(fmt::format("Socket not found: {}", settings.socket_path));
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->curl = curl_easy_init();
    if (!impl->curl) throw Error("the HTTP library could not create a connection");
    return Engine(std::move(impl));
}

const std::string& Engine::api_version() {
    impl_->versioned("");
    return *impl_->version;
}

void Engine::ping() {
    auto t = impl_->perform("GET", "/_ping", {}, nullptr, {}, nullptr);
    impl_->note_api_version(t.api_version_header);
}

Reply Engine::get(const std::string& path, const std::string& query) {
    auto t = impl_->perform("GET", impl_->versioned(path), query, nullptr, {}, nullptr);
    return {t.status, std::move(t.body)};
}

Reply Engine::post(const std::string& path, const std::string& query, const std::string& body) {
    auto t = impl_->perform("POST", impl_->versioned(path), query, &body, {}, nullptr);
    return {t.status, std::move(t.body)};
}

Reply Engine::del(const std::string& path, const std::string& query) {
    auto t = impl_->perform("DELETE", impl_->versioned(path), query, nullptr, {}, nullptr);
    return {t.status, std::move(t.body)};
}

void Engine::post_lines(const std::string& path, const std::string& query, const std::vector<std::string>& headers,
                        const std::function<void(std::string_view)>& on_line) {
    std::string empty;
    impl_->perform("POST", impl_->versioned(path), query, &empty, headers, &on_line);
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

nlohmann::json parse_json(const std::string& body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("Failed to deserialize JSON: {}", e.what()));
    }
}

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

std::uint64_t to_nanos(std::uint64_t secs, std::string_view what) {
    constexpr std::uint64_t kNs = 1'000'000'000ULL;
    if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNs)
        throw Error(fmt::format("health check {} of {} seconds is too long", what, secs));
    return secs * kNs;
}

std::string port_key(const PortMapping& p) { return fmt::format("{}/{}", p.container_port, p.protocol); }

ordered_json restart_policy(const std::string& policy) {
    ordered_json rp = ordered_json::object();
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

std::string render_ports(const std::vector<PortMapping>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        if (i) out += ", ";
        out += fmt::format("PortMapping {{ host_port: {}, container_port: {}, protocol: {:?}, bind: {} }}", p.host_port,
                           p.container_port, p.protocol, p.bind ? fmt::format("Some({:?})", *p.bind) : "None");
    }
    return out + "]";
}

void remove_after_failed_launch(Engine& engine, const std::string& id, const std::string& name) {
    try {
        engine.del("/containers/" + escape(id), form_query({{"v", "true"}, {"force", "true"}}));
    } catch (const Error& e) {
        log_for(kApiTarget).warn("Failed to remove container {} after its failed launch: {}", name, e.message());
    }
}

}  // namespace

bool ping() {
    try {
        Engine::open().ping();
        return true;
    } catch (...) {
        // Any failure means the Engine API is not usable; callers fall back.
        return false;
    }
}

std::string version() {
    auto engine = connect();
    return with_context("Failed to get Docker version", [&] {
        auto j = parse_json(engine.get("/version").body);
        if (!j.is_object()) throw Error("Failed to deserialize JSON: the version reply is not an object");
        if (!j.contains("Version") || j["Version"].is_null()) return std::string("unknown");
        if (!j["Version"].is_string()) throw Error("Failed to deserialize JSON: `Version` is not a string");
        return j["Version"].get<std::string>();
    });
}

bool container_exists(const std::string& name) {
    require_name(name, "container name");
    auto engine = connect();
    return with_context("Failed to check container", [&] {
        nlohmann::json filters = {{"name", {exact_name_filter(name)}}};
        auto list = parse_json(
            engine.get("/containers/json", form_query({{"all", "true"}, {"size", "false"}, {"filters", filters.dump()}}))
                .body);
        if (!list.is_array()) throw Error("Failed to deserialize JSON: the container list is not an array");
        for (const auto& c : list) {
            if (!c.is_object() || !c.contains("Names") || !c["Names"].is_array()) continue;
            for (const auto& n : c["Names"]) {
                if (!n.is_string()) continue;
                auto listed = n.get<std::string>();
                auto first = listed.find_first_not_of('/');
                if (first != std::string::npos && listed.compare(first, std::string::npos, name) == 0) return true;
            }
        }
        return false;
    });
}

void remove(const std::string& name) {
    require_name(name, "container name");
    auto engine = connect();
    std::string path = "/containers/" + escape(name);
    try {
        engine.post(path + "/stop", form_query({{"t", "10"}}));
    } catch (const Error&) {
        // Already stopped, or gone: the forced removal below decides.
    }
    try {
        engine.del(path, form_query({{"v", "false"}, {"force", "true"}, {"link", "false"}}));
    } catch (Error& e) {
        throw std::move(e).context("Failed to remove container");
    }
    log_for(kApiTarget).info("Container removed: {}", name);
}

std::string create_body(const ContainerLaunchConfig& c) {
    ordered_json body = ordered_json::object();
    if (!c.ports.empty()) {
        ordered_json exposed = ordered_json::object();
        for (const auto& p : c.ports) exposed[port_key(p)] = ordered_json::object();
        body["ExposedPorts"] = exposed;
    }
    if (!c.env.empty()) {
        ordered_json env = ordered_json::array();
        for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
        body["Env"] = env;
    }
    if (c.command) body["Cmd"] = *c.command;
    if (c.healthcheck) {
        const auto& h = *c.healthcheck;
        ordered_json hc = ordered_json::object();
        hc["Test"] = h.test;
        hc["Interval"] = to_nanos(h.interval_secs, "interval");
        hc["Timeout"] = to_nanos(h.timeout_secs, "timeout");
        hc["Retries"] = h.retries;
        hc["StartPeriod"] = to_nanos(h.start_period_secs, "start period");
        body["Healthcheck"] = hc;
    }
    body["Image"] = c.image;
    if (!c.labels.empty()) {
        ordered_json labels = ordered_json::object();
        for (const auto& [k, v] : c.labels) labels[k] = v;
        body["Labels"] = labels;
    }

    ordered_json host = ordered_json::object();
    if (c.memory_limit) host["Memory"] = *c.memory_limit;
    if (c.nano_cpus) host["NanoCpus"] = *c.nano_cpus;
    if (c.network && is_network_mode(*c.network)) host["NetworkMode"] = *c.network;
    if (!c.ports.empty()) {
        // One container port may be published on several host ports, as the
        // command line does with one "-p" each; repeats of a binding collapse.
        ordered_json bindings = ordered_json::object();
        for (const auto& p : c.ports) {
            ordered_json b = ordered_json::object();
            b["HostIp"] = p.bind.value_or("0.0.0.0");
            b["HostPort"] = std::to_string(p.host_port);
            auto& list = bindings[port_key(p)];
            if (list.is_null()) list = ordered_json::array();
            if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
        }
        host["PortBindings"] = bindings;
    }
    host["RestartPolicy"] = restart_policy(c.restart_policy);
    if (!c.volumes.empty()) {
        ordered_json mounts = ordered_json::array();
        for (const auto& v : c.volumes) {
            ordered_json m = ordered_json::object();
            m["Target"] = v.target;
            m["Source"] = v.source;
            m["Type"] = !v.source.empty() && v.source.front() == '/' ? "bind" : "volume";
            m["ReadOnly"] = v.read_only;
            mounts.push_back(m);
        }
        host["Mounts"] = mounts;
    }
    if (!c.cap_add.empty()) host["CapAdd"] = c.cap_add;
    body["HostConfig"] = host;

    if (c.network && !is_network_mode(*c.network)) {
        ordered_json endpoint = ordered_json::object();
        if (!c.network_aliases.empty() && takes_aliases(*c.network)) endpoint["Aliases"] = c.network_aliases;
        ordered_json endpoints = ordered_json::object();
        endpoints[*c.network] = endpoint;
        body["NetworkingConfig"] = ordered_json{{"EndpointsConfig", endpoints}};
    }
    return body.dump();
}

std::string create_and_start(ContainerLaunchConfig config) {
    require_name(config.name, "container name");
    require_name(config.image, "image");
    auto engine = connect();
    return create_and_start(engine, std::move(config));
}

std::string create_and_start(Engine& engine, ContainerLaunchConfig c) {
    require_name(c.name, "container name");
    require_name(c.image, "image");
    auto& log = log_for(kApiTarget);

    // Built before anything is sent, so that a refused record changes nothing.
    std::string body = create_body(c);

    log.info("Pulling image: {}", c.image);
    try {
        engine.post_lines("/images/create",
                          form_query({{"fromImage", c.image}, {"fromSrc", ""}, {"repo", ""}, {"tag", ""}, {"platform", ""}}),
                          {"X-Registry-Auth;"}, [&](std::string_view line) {
                              try {
                                  auto item = nlohmann::json::parse(line);
                                  if (item.is_object() && item.contains("error"))
                                      log.warn("Image pull warning: {}", "Docker stream error");
                              } catch (const nlohmann::json::exception& e) {
                                  log.warn("Image pull warning: {}", fmt::format("Failed to deserialize JSON: {}", e.what()));
                              }
                          });
    } catch (const Error& e) {
        // The image may be present locally: a missing one shows as a failed create.
        log.warn("Image pull warning: {}", e.message());
    }

    if (c.network && !is_network_mode(*c.network) && !takes_aliases(*c.network) && !c.network_aliases.empty())
        log.warn("Network {} takes no aliases; {} starts without them", *c.network, c.name);
    log.debug("Container config ports: {}", render_ports(c.ports));
    {
        auto parsed = nlohmann::json::parse(body);
        log.debug("Port bindings: {}", parsed["HostConfig"].value("PortBindings", nlohmann::json::object()).dump());
        log.debug("Exposed ports: {}", parsed.value("ExposedPorts", nlohmann::json::object()).dump());
    }

    std::string id = with_context("Failed to create container", [&] {
        auto reply = parse_json(engine.post("/containers/create", form_query({{"name", c.name}}), body).body);
        if (!reply.is_object() || !reply.contains("Id") || !reply["Id"].is_string() || !reply.contains("Warnings"))
            throw Error("Failed to deserialize JSON: the create reply lacks `Id` or `Warnings`");
        return reply["Id"].get<std::string>();
    });
    log.info("Container created: {}", id);

    // Everything after the create addresses the container by its id, so that
    // a clean-up can never reach another container of the same name.
    try {
        engine.post("/containers/" + escape(id) + "/start");
    } catch (Error& e) {
        remove_after_failed_launch(engine, id, c.name);
        throw std::move(e).context("Failed to start container");
    }
    log.info("Container started: {}", c.name);

    for (const auto& network : c.extra_networks) {
        ordered_json request = ordered_json::object();
        request["Container"] = id;
        ordered_json endpoint = ordered_json::object();
        if (!c.network_aliases.empty()) endpoint["Aliases"] = ordered_json::array({c.network_aliases.front()});
        request["EndpointConfig"] = endpoint;
        try {
            engine.post("/networks/" + escape(network) + "/connect", {}, request.dump());
        } catch (Error& e) {
            log.warn("Failed to attach {} to network {}: {}", c.name, network, e.message());
            remove_after_failed_launch(engine, id, c.name);
            throw std::move(e).context(fmt::format("Failed to connect {} to network {}", c.name, network));
        }
        log.info("Attached {} to network {}", c.name, network);
    }
    return c.name;
}

}  // namespace kl::docker::api
