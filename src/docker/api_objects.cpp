// The Engine API form of the deploy's container and network operations: the
// same questions and changes as their command lines, with the texts of a
// ContainerCreate read as the command line reads them.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "core/waits.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/create_document.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/forms.hpp"
#include "docker/identity.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

using namespace detail;
using ordered_json = nlohmann::ordered_json;

namespace {

bool answered_yes(long status) { return (status >= 200 && status <= 299) || status == 304; }

// How the docker program ends its `command` on the engine's refusal.
CommandRefusal command_refusal(DockerCommand command, const Reply& reply, std::string_view subject = {}) {
    return refused(command, error_text(reply.body), subject);
}

// The refusal of a launch step: `what` failed, with docker's exit status and
// standard error, as the command line reads it.
Error step_refusal(const std::string& what, long status, const CommandRefusal& refusal) {
    return Error::with_payload(
        fmt::format("{} failed (exit Some({})): {}", what, refusal.exit_code, refusal_text(refusal)),
        StepRefusal{status, refusal.err});
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

struct PortText {
    std::string host_ip;
    std::string host_port;  // empty: Docker picks one
    std::string key;        // "<container port>/<protocol>"
    bool published = false;
};

// "[ip:][host]:container[/protocol]" or "container[/protocol]".
PortText read_port(const std::string& text) {
    auto bad = [&] { return Error(fmt::format("cannot read port `{}` (expected [ip:]host:container[/protocol])", text)); };
    std::string spec = text, protocol = "tcp";
    if (auto slash = spec.find('/'); slash != std::string::npos) {
        protocol = docker_port_protocol(spec.substr(slash + 1));
        spec.resize(slash);
    }
    std::vector<std::string> parts;
    for (std::size_t pos = 0;;) {
        auto colon = spec.find(':', pos);
        parts.push_back(spec.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    if (parts.size() > 3) throw bad();
    PortText p;
    if (!port_number(parts.back())) throw bad();
    p.key = parts.back() + "/" + protocol;
    if (parts.size() >= 2) {
        p.published = true;
        p.host_port = parts[parts.size() - 2];
        if (!p.host_port.empty() && !port_number(p.host_port)) throw bad();
        if (parts.size() == 3) {
            // The engine publishes on every address when it cannot read the
            // one asked for: refused here, as the command line refuses it.
            p.host_ip = parts[0];
            if (!p.host_ip.empty()) require_ip_literal(p.host_ip);
        }
    }
    return p;
}

// The text as Go's duration errors quote it: a quote or backslash escaped,
// every byte of a control or non-ASCII character as \xNN.
std::string go_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b < 0x20) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A text as Go's %q verb writes it (strconv.Quote): the quote and the
// backslash escaped, control characters and bytes that are not UTF-8 as
// escapes, white space other than the space as \u escapes.
std::string go_verb_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = decode_utf8_char(text, i);
        const auto byte = static_cast<unsigned char>(text[i]);
        i += ch.length;
        const char32_t cp = ch.code_point;
        if (!ch.valid) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += hex[cp >> 4];
            out += hex[cp & 0xF];
        } else if ((cp >= 0x80 && cp < 0xA0) || (cp != ' ' && is_unicode_whitespace(cp))) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            append_utf8(out, cp);
        }
    }
    return out + "\"";
}

// `docker create` refused before the engine is asked, as docker ends it:
// status 125 and its words.
Error refused_before_asking(std::string words, bool with_usage) {
    std::string err = std::move(words) + "\n\n";
    if (with_usage) err += "Usage:  docker create [OPTIONS] IMAGE [COMMAND] [ARG...]\n\n";
    err += "Run 'docker create --help' for more information\n";
    return step_refusal("docker create", 0, CommandRefusal{125, std::move(err)});
}

// A health-check duration as docker reads its flag: Go's reading of a
// duration, its error in the flag parser's words.
std::int64_t health_duration(const std::string& flag, const std::string& value) {
    try {
        return parse_go_duration(value);
    } catch (const Error& e) {
        throw refused_before_asking(fmt::format("invalid argument {} for {} flag: {}", go_verb_quoted(value),
                                                go_verb_quoted(flag), e.message()),
                                    true);
    }
}

// The health-check flags of the command line as the create body's
// `Healthcheck`; nothing when there are none. Each flag is read as docker
// reads it, and refused where docker refuses it, in its words: first a
// value its flag parser cannot read, then a negative duration.
std::optional<ordered_json> healthcheck(const std::vector<std::string>& flags) {
    if (flags.empty()) return std::nullopt;
    ordered_json hc = ordered_json::object();
    // docker's own order of the negative-duration checks.
    static const std::pair<const char*, const char*> durations[] = {{"--health-interval", "Interval"},
                                                                     {"--health-timeout", "Timeout"},
                                                                     {"--health-start-period", "StartPeriod"},
                                                                     {"--health-start-interval", "StartInterval"}};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::string& flag = flags[i];
        if (flag == "--no-healthcheck") {
            hc["Test"] = ordered_json::array({"NONE"});
            continue;
        }
        if (i + 1 >= flags.size()) throw Error(fmt::format("health-check flag `{}` has no value", flag));
        const std::string& value = flags[++i];
        const auto* duration = std::find_if(std::begin(durations), std::end(durations),
                                            [&](const auto& d) { return flag == d.first; });
        if (flag == "--health-cmd") {
            hc["Test"] = ordered_json::array({"CMD-SHELL", value});
        } else if (duration != std::end(durations)) {
            hc[duration->second] = health_duration(flag, value);
        } else if (flag == "--health-retries") {
            int retries = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), retries);
            if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || retries < 0)
                throw Error(fmt::format("cannot read --health-retries `{}`", value));
            hc["Retries"] = retries;
        } else {
            throw Error(fmt::format("unsupported health-check flag `{}`", flag));
        }
    }
    for (const auto& [flag, member] : durations)
        if (hc.contains(member) && hc[member].get<std::int64_t>() < 0)
            throw refused_before_asking(fmt::format("docker: {} cannot be negative", flag), false);
    return hc;
}

}  // namespace

std::int64_t parse_go_duration(std::string_view text) {
    // The reading and the words of Go's time.ParseDuration, which docker and
    // the engine read these texts with: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
    const auto invalid = [&] { return Error("time: invalid duration " + go_quoted(text)); };
    constexpr std::uint64_t edge = std::uint64_t{1} << 63;
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return 0;
    if (s.empty()) throw invalid();
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    static const std::pair<std::string_view, std::uint64_t> units[] = {
        {"ns", 1},
        {"us", 1'000},
        {"\xC2\xB5s", 1'000},  // U+00B5, the micro sign
        {"\xCE\xBCs", 1'000},  // U+03BC, the Greek mu
        {"ms", 1'000'000},
        {"s", 1'000'000'000},
        {"m", 60'000'000'000},
        {"h", 3'600'000'000'000}};
    std::uint64_t total = 0;
    while (!s.empty()) {
        if (!(s.front() == '.' || digit(s.front()))) throw invalid();
        // The whole part; past 2^63 it is no duration.
        std::uint64_t whole = 0;
        std::size_t n = 0;
        for (; n < s.size() && digit(s[n]); ++n) {
            if (whole > edge / 10) throw invalid();
            whole = whole * 10 + static_cast<std::uint64_t>(s[n] - '0');
            if (whole > edge) throw invalid();
        }
        const bool before_point = n > 0;
        s.remove_prefix(n);
        // The fraction: digits past what 63 bits hold add no precision.
        std::uint64_t fraction = 0;
        double scale = 1;
        bool after_point = false;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            std::size_t f = 0;
            for (; f < s.size() && digit(s[f]); ++f) {
                if (overflow) continue;
                if (fraction > (edge - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[f] - '0');
                if (next > edge) {
                    overflow = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            after_point = f > 0;
            s.remove_prefix(f);
        }
        if (!before_point && !after_point) throw invalid();
        std::size_t u = 0;
        while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
        if (u == 0) throw Error("time: missing unit in duration " + go_quoted(text));
        const std::string_view unit = s.substr(0, u);
        s.remove_prefix(u);
        const auto* found = std::find_if(std::begin(units), std::end(units), [&](const auto& e) { return e.first == unit; });
        if (found == std::end(units))
            throw Error("time: unknown unit " + go_quoted(unit) + " in duration " + go_quoted(text));
        const std::uint64_t per = found->second;
        if (whole > edge / per) throw invalid();
        whole *= per;
        if (fraction > 0) {
            whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(per) / scale));
            if (whole > edge) throw invalid();
        }
        total += whole;
        if (total > edge) throw invalid();
    }
    if (negative) return static_cast<std::int64_t>(std::uint64_t{0} - total);
    if (total > edge - 1) throw invalid();
    return static_cast<std::int64_t>(total);
}

std::string container_create_body(const ContainerCreate& c) {
    if (c.document) return document_create_body(nlohmann::json::parse(*c.document));
    ordered_json body = ordered_json::object();
    body["Image"] = c.image;
    if (const KeyValueList listed = request_environment(c); !listed.empty()) {
        ordered_json env = ordered_json::array();
        for (const auto& [k, v] : listed) env.push_back(k + "=" + v);
        body["Env"] = env;
    }
    if (!c.labels.empty()) body["Labels"] = c.labels;
    if (c.user) body["User"] = *c.user;
    // As on the command line: the first element replaces the image's
    // entrypoint; the others and the command are its arguments.
    std::vector<std::string> args;
    if (c.entrypoint && !c.entrypoint->empty()) {
        body["Entrypoint"] = ordered_json::array({c.entrypoint->front()});
        args.assign(c.entrypoint->begin() + 1, c.entrypoint->end());
    }
    if (c.command) args.insert(args.end(), c.command->begin(), c.command->end());
    if (!args.empty()) body["Cmd"] = args;
    if (auto hc = healthcheck(c.health_flags)) body["Healthcheck"] = *hc;

    ordered_json host = ordered_json::object();
    if (c.memory_limit) host["Memory"] = *c.memory_limit;
    if (c.nano_cpus) host["NanoCpus"] = *c.nano_cpus;
    if (!c.volumes.empty()) host["Binds"] = c.volumes;
    if (!c.tmpfs.empty()) {
        ordered_json tmpfs = ordered_json::object();
        for (const auto& t : c.tmpfs) {
            auto colon = t.find(':');
            tmpfs[t.substr(0, colon)] = colon == std::string::npos ? std::string() : t.substr(colon + 1);
        }
        host["Tmpfs"] = tmpfs;
    }
    if (!c.dns.empty()) host["Dns"] = c.dns;
    if (!c.cap_add.empty()) host["CapAdd"] = docker_capabilities(c.cap_add);
    if (c.restart_policy) host["RestartPolicy"] = restart_policy(*c.restart_policy);
    const bool on_first_network = !c.network_mode && !c.networks.empty();
    if (c.network_mode) host["NetworkMode"] = *c.network_mode;
    else if (on_first_network) host["NetworkMode"] = c.networks.front();
    if (!c.host_mode() && !c.ports.empty()) {
        ordered_json exposed = ordered_json::object(), bindings = ordered_json::object();
        for (const auto& text : c.ports) {
            const PortText p = read_port(text);
            exposed[p.key] = ordered_json::object();
            if (!p.published) continue;
            auto& list = bindings[p.key];
            if (list.is_null()) list = ordered_json::array();
            list.push_back(ordered_json{{"HostIp", p.host_ip}, {"HostPort", p.host_port}});
        }
        body["ExposedPorts"] = exposed;
        if (!bindings.empty()) host["PortBindings"] = bindings;
    }
    body["HostConfig"] = host;

    if (on_first_network) {
        ordered_json endpoint = ordered_json::object();
        if (auto it = c.network_aliases.find(c.networks.front()); it != c.network_aliases.end() && !it->second.empty())
            endpoint["Aliases"] = it->second;
        if (c.ip) endpoint["IPAMConfig"] = ordered_json{{"IPv4Address", *c.ip}};
        body["NetworkingConfig"] = ordered_json{{"EndpointsConfig", ordered_json{{c.networks.front(), endpoint}}}};
    }
    return body.dump();
}

namespace {

// Seconds as the engine's nanoseconds.
std::int64_t health_nanoseconds(const char* what, std::uint64_t secs) {
    constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
    if (secs > most)
        throw Error(fmt::format("the health check {} of {}s is out of range: a duration is at most {}s", what, secs,
                                most));
    return static_cast<std::int64_t>(secs) * 1'000'000'000;
}

}  // namespace

namespace {

// The record's mounts as the command line's "-v" texts, which the engine
// reads as docker does: a host folder that is gone is made, a volume name
// names a volume (created when missing). An anonymous volume, which has no
// such text of its own, is a typed mount of the target alone.
void launch_mounts(const ContainerLaunchConfig& c, ordered_json& host) {
    ordered_json binds = ordered_json::array(), anonymous = ordered_json::array();
    for (const auto& v : c.volumes) {
        if (v.source.empty()) {
            anonymous.push_back({{"Target", v.target}, {"Type", "volume"}, {"ReadOnly", v.read_only}});
            continue;
        }
        binds.push_back(v.source + ":" + v.target + (v.read_only ? ":ro" : ""));
    }
    if (!binds.empty()) host["Binds"] = binds;
    if (!anonymous.empty()) host["Mounts"] = anonymous;
}

}  // namespace

std::string launch_create_body(const ContainerLaunchConfig& c) {
    // A recreation: the old container's whole document, changed where the
    // change says.
    if (c.document) return document_create_body(meant_document(c));
    ordered_json body = ordered_json::object();
    ordered_json exposed = ordered_json::object(), bindings = ordered_json::object();
    for (const auto& p : c.ports) {
        const std::string port = fmt::format("{}/{}", p.container_port, docker_port_protocol(p.protocol));
        exposed[port] = ordered_json::object();
        // Every host port a container port is published on, as the command
        // line publishes them; the same binding twice is one.
        if (p.bind && !p.bind->empty()) require_ip_literal(*p.bind);
        const ordered_json binding = {{"HostIp", p.bind.value_or("0.0.0.0")},
                                      {"HostPort", std::to_string(p.host_port)}};
        auto& list = bindings[port];
        if (list.is_null()) list = ordered_json::array();
        if (std::find(list.begin(), list.end(), binding) == list.end()) list.push_back(binding);
    }
    if (!c.ports.empty()) body["ExposedPorts"] = exposed;
    if (!c.env.empty()) {
        ordered_json env = ordered_json::array();
        for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
        body["Env"] = env;
    }
    if (c.command) body["Cmd"] = *c.command;
    if (c.healthcheck) {
        const auto& h = *c.healthcheck;
        body["Healthcheck"] = ordered_json{{"Test", h.test},
                                           {"Interval", health_nanoseconds("interval", h.interval_secs)},
                                           {"Timeout", health_nanoseconds("timeout", h.timeout_secs)},
                                           {"Retries", h.retries},
                                           {"StartPeriod", health_nanoseconds("start period", h.start_period_secs)}};
    }
    body["Image"] = c.image;
    if (!c.labels.empty()) {
        ordered_json labels = ordered_json::object();
        for (const auto& [k, v] : c.labels) labels[k] = v;  // a repeated key: the later value
        body["Labels"] = labels;
    }

    ordered_json host = ordered_json::object();
    if (c.memory_limit) host["Memory"] = *c.memory_limit;
    if (c.nano_cpus) host["NanoCpus"] = *c.nano_cpus;
    const bool mode = c.network && is_network_mode(*c.network);
    if (mode) host["NetworkMode"] = *c.network;
    if (!c.ports.empty()) host["PortBindings"] = bindings;
    host["RestartPolicy"] = restart_policy(c.restart_policy);
    launch_mounts(c, host);
    if (!c.cap_add.empty()) host["CapAdd"] = docker_capabilities(c.cap_add);
    body["HostConfig"] = host;

    if (c.network && !mode) {
        // The engine refuses aliases on its default bridge.
        ordered_json endpoint = ordered_json::object();
        if (takes_aliases(*c.network) && !c.network_aliases.empty()) endpoint["Aliases"] = c.network_aliases;
        body["NetworkingConfig"] = ordered_json{{"EndpointsConfig", ordered_json{{*c.network, endpoint}}}};
    }
    return body.dump();
}

std::string create_container(Engine& engine, const ContainerCreate& c) {
    require_name(c.name, "container name");
    require_name(c.image, "image");
    // `docker create` reads the reference before it asks the engine: one it
    // cannot read is refused in its own words, as on the command line.
    if (const auto why = reference_refusal(c.image))
        throw step_refusal("docker create", 0, refused_by_docker(DockerCommand::create, *why));
    const std::string body = c.engine_body ? *c.engine_body : container_create_body(c);
    const auto create = [&] {
        return invoking("failed to invoke docker — is the daemon running?", "docker create failed", [&] {
            return engine.send("POST", "/containers/create", form_query({{"name", c.name}}), body, request_limits());
        });
    };
    Reply reply = create();
    if (reply.status == 404 && error_text(reply.body).rfind("No such image", 0) == 0) {
        // As `docker create` does: an image the engine does not hold is
        // pulled, and the create asked again.
        if (auto pull_error = pull(engine, c.image))
            throw step_refusal("docker create", reply.status, refused_pull_for(DockerCommand::create, c.image, *pull_error));
        reply = create();
    }
    if (!answered_yes(reply.status))
        throw step_refusal("docker create", reply.status, command_refusal(DockerCommand::create, reply));
    auto j = parse_json(reply.body);
    if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string() || !j.contains("Warnings"))
        throw Error("Failed to deserialize JSON: the create reply lacks `Id` or `Warnings`");
    std::string id = trim(j["Id"].get<std::string>());
    if (id.empty()) throw Error("docker create succeeded but returned an empty container id");
    return id;
}

void start_container(Engine& engine, const std::string& id, const std::string& name) {
    start_container(engine, id, name, id);
}

void start_container(Engine& engine, const std::string& id, const std::string& name, const std::string& asked_as) {
    require_name(id, "container name");
    Reply reply = invoking(fmt::format("failed to invoke docker for `start {}`", name),
                           fmt::format("docker start `{}` failed", name), [&] {
        return engine.send("POST", "/containers/" + escape(id) + "/start", {}, {}, request_limits());
    });
    if (!answered_yes(reply.status))
        throw step_refusal(fmt::format("docker start `{}`", name), reply.status,
                           command_refusal(DockerCommand::start, reply, asked_as));
}

// Sends a network connect `request`; the container is shown to the operator
// as `name`.
static void send_network_connect(Engine& engine, const std::string& network, const std::string& name,
                          const ordered_json& request) {
    Reply reply = invoking(
        fmt::format("failed to invoke docker for `network connect {}` on `{}`", network, name),
        fmt::format("docker network connect `{}` on `{}` failed", network, name), [&] {
            return engine.send("POST", "/networks/" + escape(network) + "/connect", {}, request.dump(), request_limits());
        });
    if (!answered_yes(reply.status))
        throw step_refusal(fmt::format("docker network connect `{}` on `{}`", network, name), reply.status,
                           command_refusal(DockerCommand::network_connect, reply));
}

void connect_network(Engine& engine, const std::string& network, const std::string& id, const std::string& name,
                     const std::vector<std::string>& aliases) {
    require_name(network, "network name");
    require_name(id, "container name");
    ordered_json request = {{"Container", id}, {"EndpointConfig", ordered_json::object()}};
    if (!aliases.empty()) request["EndpointConfig"]["Aliases"] = aliases;
    send_network_connect(engine, network, name, request);
}

void connect_endpoint(Engine& engine, const std::string& network, const std::string& id, const std::string& name,
                      const std::string& endpoint) {
    require_name(network, "network name");
    require_name(id, "container name");
    ordered_json settings = ordered_json::parse(endpoint, nullptr, false);
    if (!settings.is_object()) settings = ordered_json::object();
    const ordered_json request = {{"Container", id}, {"EndpointConfig", settings}};
    send_network_connect(engine, network, name, request);
}

void force_remove(Engine& engine, const std::string& name) {
    if (!is_probe_name(name)) return;
    try {
        engine.send("DELETE", "/containers/" + escape(name), form_query({{"force", "true"}}), {}, request_limits());
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        // Otherwise ignored by design: the create that follows reports a
        // name that is still taken.
    }
}

namespace {

// Nothing when the engine created the network, else `docker network
// create`'s refusal.
std::optional<NetworkRefusal> network_create_refusal(const Reply& reply) {
    if (answered_yes(reply.status)) return std::nullopt;
    const CommandRefusal refusal = command_refusal(DockerCommand::network_create, reply);
    return NetworkRefusal{fmt::format("exit Some({})", refusal.exit_code), refusal_text(refusal)};
}

}  // namespace

std::optional<NetworkRefusal> create_network(Engine& engine, const std::string& name,
                                             const std::optional<std::string>& subnet) {
    require_name(name, "network name");
    ordered_json request = {{"Name", name}, {"CheckDuplicate", true}};
    if (subnet) request["IPAM"] = {{"Config", ordered_json::array({ordered_json{{"Subnet", *subnet}}})}};
    Reply reply = invoking(fmt::format("failed to invoke docker for `network create {}`", name),
                           fmt::format("docker network create `{}` failed", name), [&] {
        return engine.send("POST", "/networks/create", {}, request.dump(), request_limits());
    });
    return network_create_refusal(reply);
}

std::optional<NetworkRefusal> create_network_with_driver(Engine& engine, const std::string& name,
                                                         const std::optional<std::string>& driver, bool attachable) {
    require_name(name, "network name");
    ordered_json request = {{"Name", name}, {"CheckDuplicate", true}};
    if (driver) request["Driver"] = *driver;
    if (attachable) request["Attachable"] = true;
    Reply reply = invoking(fmt::format("failed to invoke docker for `network create {}`", name),
                           fmt::format("docker network create `{}` failed", name), [&] {
        return engine.send("POST", "/networks/create", {}, request.dump(), request_limits());
    });
    return network_create_refusal(reply);
}

std::vector<std::string> network_ids(Engine& engine) {
    std::vector<std::string> ids;
    try {
        auto listed = listed_member_texts(engine.get("/networks", {}, request_limits()).body, "Id");
        if (!listed) return ids;
        for (auto& id : *listed)
            if (id) ids.push_back(std::move(*id));
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;
        // An inventory that cannot be taken is an empty one.
    }
    return ids;
}

SubnetListing network_subnets(Engine& engine, const std::vector<std::string>& networks) {
    SubnetListing listing;
    listing.complete = !networks.empty();
    for (const auto& name : networks) {
        try {
            Reply reply = is_probe_name(name) ? engine.send("GET", "/networks/" + escape(name), {}, {}, request_limits())
                                              : Reply{400, {}};
            if (reply.status != 200) {
                listing.complete = false;
                continue;
            }
            auto j = parse_json(reply.body);
            const auto* config = j.is_object() && j.contains("IPAM") && j["IPAM"].is_object() && j["IPAM"].contains("Config")
                                     ? &j["IPAM"]["Config"]
                                     : nullptr;
            if (config && config->is_array())
                for (const auto& entry : *config)
                    if (entry.is_object() && entry.contains("Subnet") && entry["Subnet"].is_string())
                        listing.subnets.push_back(entry["Subnet"].get<std::string>());
        } catch (const Error& e) {
            if (is_no_answer(e)) throw;
            listing.complete = false;
        }
    }
    return listing;
}

std::optional<std::vector<ContainerMount>> detail::mounts_from_list(const nlohmann::json& mounts) {
    if (!mounts.is_array()) return std::nullopt;
    auto text = [](const nlohmann::json& m, const char* key) {
        return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
    };
    std::vector<ContainerMount> out;
    for (const auto& m : mounts) {
        if (!m.is_object()) continue;
        ContainerMount mount;
        mount.type = text(m, "Type");
        mount.source = mount.type == "bind" || mount.type == "tmpfs" ? text(m, "Source") : text(m, "Name");
        mount.destination = text(m, "Destination");
        mount.writable = !(m.contains("RW") && m["RW"].is_boolean() && !m["RW"].get<bool>());
        out.push_back(std::move(mount));
    }
    return out;
}

std::optional<ContainerEnvironment> detail::environment_from_config(const nlohmann::json& config) {
    if (!config.is_object()) return std::nullopt;
    ContainerEnvironment out;
    if (auto env = config.find("Env"); env != config.end() && !env->is_null()) {
        if (!env->is_array()) return std::nullopt;
        for (const auto& entry : *env) {
            if (!entry.is_string()) return std::nullopt;
            out.env.push_back(entry.get<std::string>());
        }
    }
    if (auto labels = config.find("Labels"); labels != config.end() && !labels->is_null()) {
        if (!labels->is_object()) return std::nullopt;
        for (const auto& [key, value] : labels->items()) {
            if (!value.is_string()) return std::nullopt;
            out.labels.emplace(key, value.get<std::string>());
        }
    }
    return out;
}

namespace {

// The inspect document of a container: none for 404, and for any other
// refusal unless `refusal_throws` asks for the engine's message.
std::optional<nlohmann::json> inspect_document(Engine& engine, const std::string& name, bool refusal_throws = false) {
    if (!is_probe_name(name)) return std::nullopt;
    Reply reply = with_context(fmt::format("failed to inspect container `{}`", name), [&] {
        return engine.send("GET", "/containers/" + escape(name) + "/json", {}, {}, request_limits());
    });
    if (refusal_throws && reply.status != 200 && reply.status != 404) {
        const CommandRefusal refusal = command_refusal(DockerCommand::inspect, reply);
        throw Error::with_payload(
            fmt::format("docker inspect failed (exit Some({})): {}", refusal.exit_code, refusal_text(refusal)),
            StepRefusal{reply.status, refusal.err});
    }
    if (reply.status != 200) return std::nullopt;
    try {
        auto j = parse_json(reply.body);
        if (j.is_object()) return j;
    } catch (const Error&) {
        // An answer that cannot be read tells nothing about the container.
    }
    return std::nullopt;
}

// Nothing when the engine made the change, else `command`'s refusal.
std::optional<std::string> change_refusal(DockerCommand command, const Reply& reply, std::string_view subject = {}) {
    if (answered_yes(reply.status)) return std::nullopt;
    return refusal_text(command_refusal(command, reply, subject));
}

}  // namespace

std::optional<ContainerOwner> container_owner(Engine& engine, const std::string& name) {
    // A question: a refusal other than "no such container" is Docker's own
    // words, never taken for a container that is gone.
    auto j = inspect_document(engine, name, /*refusal_throws=*/true);
    if (!j || !j->contains("Id") || !(*j)["Id"].is_string()) return std::nullopt;
    ContainerOwner owner;
    owner.id = (*j)["Id"].get<std::string>();
    const nlohmann::json* state = j->contains("State") ? &(*j)["State"] : nullptr;
    owner.running = state && state->is_object() && state->contains("Running") && (*state)["Running"].is_boolean() &&
                    (*state)["Running"].get<bool>();
    const nlohmann::json* config = j->contains("Config") ? &(*j)["Config"] : nullptr;
    if (config && config->is_object() && config->contains("Labels") && (*config)["Labels"].is_object()) {
        const auto& labels = (*config)["Labels"];
        if (labels.contains("qvr.labels/uid") && labels["qvr.labels/uid"].is_string()) {
            std::string uid = trim(labels["qvr.labels/uid"].get<std::string>());
            if (!uid.empty()) owner.uid = std::move(uid);
        }
    }
    return owner;
}

std::optional<std::string> rename_container(Engine& engine, const std::string& name, const std::string& new_name) {
    return rename_container(engine, name, new_name, name);
}

std::optional<std::string> rename_container(Engine& engine, const std::string& id, const std::string& new_name,
                                            const std::string& asked_as) {
    require_name(id, "container name");
    require_name(new_name, "container name");
    return change_refusal(DockerCommand::rename,
                          engine.send("POST", "/containers/" + escape(id) + "/rename",
                                      form_query({{"name", new_name}}), {}, request_limits()),
                          asked_as);
}

std::optional<std::string> stop_container(Engine& engine, const std::string& name, std::chrono::seconds grace) {
    require_name(name, "container name");
    // The engine answers once the container has stopped, which may take the
    // whole grace: the answer is waited for that on top of the usual wait.
    http::Limits limits = request_limits();
    limits.head = kl::process_waits().docker_answer + grace;
    return change_refusal(DockerCommand::stop, engine.send("POST", "/containers/" + escape(name) + "/stop",
                                      form_query({{"t", std::to_string(grace.count())}}), {}, limits));
}

namespace {

std::optional<ContainerSummary> summary_from_inspect(const std::string& target, const Reply& reply) {
    if (reply.status != 200 && says_not_found(detail::error_text(reply.body))) return std::nullopt;
    if (reply.status != 200)
        throw Error(fmt::format("docker inspect {}: {}", target,
                                refusal_text(command_refusal(DockerCommand::inspect, reply))));
    return summary_from_document(parse_json(reply.body), reply.body);
}

}  // namespace

std::optional<ContainerSummary> inspect_summary(Engine& engine, const std::string& target) {
    return summary_from_inspect(target,
                                engine.send("GET", "/containers/" + escape(target) + "/json", {}, {}, request_limits()));
}

namespace {

// The members of an inspect document its resolution and summary read (Id,
// Name, State, RestartCount, Image and Config's Labels), or a discarded
// value when it is no JSON within the limits. The rest, most of the
// document (mounts, networks, the host's configuration), is read through
// and never built: drift --all reads hundreds of them.
nlohmann::json summary_members(std::string_view text) {
    using json = nlohmann::json;
    if (kl::json_limits_problem(text)) return json(json::value_t::discarded);
    std::string top;
    const json::parser_callback_t keep = [&top](int depth, json::parse_event_t event, json& parsed) {
        if (event != json::parse_event_t::key) return true;
        if (depth == 1) {
            top = parsed.get<std::string>();
            return top == "Id" || top == "Name" || top == "State" || top == "RestartCount" || top == "Image" ||
                   top == "Config";
        }
        return depth != 2 || top != "Config" || parsed == "Labels";
    };
    return json::parse(text, keep, /*allow_exceptions=*/false);
}

}  // namespace

std::optional<ContainerSummary> inspect_summary_exactly(Engine& engine, const std::string& target) {
    const Reply reply = engine.send("GET", "/containers/" + escape(target) + "/json", {}, {}, request_limits());
    if (reply.status == 200) {
        // The document is read once, for the resolution and the summary.
        const auto doc = summary_members(reply.body);
        if (!doc.is_discarded()) {
            if (resolution_from_document(target, doc, reply.body).presence == Presence::absent) return std::nullopt;
            return summary_from_document(doc, reply.body);
        }
    }
    if (resolution_from_inspect(target, reply).presence == Presence::absent) return std::nullopt;
    // Present, or a refusal or document the summary reports in its words.
    return summary_from_inspect(target, reply);
}

}  // namespace kl::docker::api
