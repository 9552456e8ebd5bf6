#include "docker/create_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/api_detail.hpp"
#include "docker/container_document.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker {

namespace {

using json = nlohmann::json;

[[noreturn]] void unreadable_part(const std::string& part) {
    throw Error(fmt::format("cannot read {} of the container's inspect document", part));
}

std::string text_in(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Unset, as the engine writes an unset member: absent, null, or the zero
// value of its type. The engine writes either, by the client that created
// the container (an empty list for one, null for another).
bool unset(const json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number()) return v.get<double>() == 0;
    return v.empty();
}

// Members whose zero is a setting of its own, not "unset": swappiness 0
// (never swap), init false (not even the engine's default init), a stop
// time-out of 0 (kill at once), a standard input that is not closed after
// the first attach (kept only where it means that).
bool zero_is_a_setting(const std::string& key) {
    return key == "MemorySwappiness" || key == "Init" || key == "StopTimeout" || key == "StdinOnce";
}

// What Docker puts on a network endpoint once the container runs there:
// never the deployment's choice. (Its MAC address may be either: see
// deployments_mac_address.)
constexpr const char* kAssignedOnEndpoint[] = {"NetworkID",     "EndpointID",          "Gateway",
                                               "IPAddress",     "IPPrefixLen",         "IPv6Gateway",
                                               "GlobalIPv6Address", "GlobalIPv6PrefixLen", "DNSNames"};

// The MAC address Docker's bridge driver derives from an endpoint's IPv4
// address: 02:42 and the address's four bytes, in lower-case hex.
std::string derived_mac_address(const std::string& ipv4) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(ipv4.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return {};
    return fmt::format("02:42:{:02x}:{:02x}:{:02x}:{:02x}", a, b, c, d);
}

std::string lower(std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The MAC address an endpoint shows, when it is the deployment's: none
// while the container is not on the network (Docker shows none then), and
// none when it is the one Docker derives from the endpoint's address. Any
// other was asked for: as the container's (`--mac-address`, or the create's
// MacAddress) or, on an engine of API 1.44 or later, as the endpoint's own.
std::string deployments_mac_address(const json& e) {
    const std::string mac = text_in(member(e, "MacAddress"));
    if (mac.empty() || lower(mac) == derived_mac_address(text_in(member(e, "IPAddress")))) return {};
    return mac;
}

bool is_mode_network(const std::string& network) {
    return network == "host" || network == "none" || network == "container" || network.rfind("container:", 0) == 0;
}

// A link as the engine shows it ("/other:/name/alias") means what the
// create gave ("other:alias").
std::string link_by_meaning(const std::string& link) {
    const auto colon = link.find(':');
    if (colon == std::string::npos) return link;
    std::string target = link.substr(0, colon);
    std::string alias = link.substr(colon + 1);
    if (!target.empty() && target.front() == '/') target.erase(0, 1);
    if (const auto slash = alias.rfind('/'); slash != std::string::npos) alias = alias.substr(slash + 1);
    return target + ":" + alias;
}

void links_by_meaning(json& links) {
    if (!links.is_array()) return;
    for (auto& l : links)
        if (l.is_string()) l = link_by_meaning(l.get<std::string>());
}

// The endpoint settings of one network the container is on: what the
// deployment chose there. The aliases Docker adds (the container's short
// id, its host name) are left out, and an address Docker assigned is no
// IPAMConfig.
json endpoint_settings(const json& e, const std::string& short_id, const std::string& hostname) {
    json out = e;
    for (const char* key : kAssignedOnEndpoint) out.erase(key);
    if (auto it = out.find("Aliases"); it != out.end()) {
        if (it->is_array()) {
            json kept = json::array();
            for (const auto& a : *it)
                if (!(a.is_string() && (a == short_id || (!hostname.empty() && a == hostname)))) kept.push_back(a);
            *it = kept;
        }
    }
    if (auto it = out.find("Links"); it != out.end()) links_by_meaning(*it);
    for (auto it = out.begin(); it != out.end();) {
        bool empty = unset(*it);
        if (!empty && it->is_object())
            empty = std::all_of(it->begin(), it->end(), [](const json& v) { return unset(v); });
        if (empty) it = out.erase(it);
        else ++it;
    }
    return out;
}

json parsed_document(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("Config") || !doc["Config"].is_object() || !doc.contains("HostConfig") ||
        !doc["HostConfig"].is_object())
        throw Error("the container's create document cannot be read");
    if (!doc.contains("Endpoints") || !doc["Endpoints"].is_object()) doc["Endpoints"] = json::object();
    return doc;
}

std::vector<std::string> sorted_texts(const json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v) out.push_back(text_in(e));
    std::sort(out.begin(), out.end());
    return out;
}

// A list that is empty and one that is null alike.
json list_or_empty(const json& v) { return v.is_array() ? v : json::array(); }

// An entry point emptied at create (`--entrypoint ""`): Docker gives a
// container made without one its image's, so none beside an image that has
// one was asked for. Written as docker's command line asks for it, which
// the engine takes alike, so that no one fills it from the image again.
void mark_emptied_entrypoint(json& config, const json& image) {
    if (unset(member(config, "Entrypoint")) && !unset(member(image, "Entrypoint")))
        config["Entrypoint"] = json::array({""});
}
bool emptied_entrypoint(const json& v) { return v == json::array({""}); }

}  // namespace

std::string create_document_of(const json& inspect) {
    const json& config = member(inspect, "Config");
    const json& host = member(inspect, "HostConfig");
    if (!config.is_object()) unreadable_part("Config");
    if (!host.is_object()) unreadable_part("HostConfig");
    const json& networks = member(member(inspect, "NetworkSettings"), "Networks");
    if (!networks.is_null() && !networks.is_object()) unreadable_part("NetworkSettings.Networks");
    const std::string short_id = text_in(member(inspect, "Id")).substr(0, 12);
    json c = config, h = host;
    // How the creating client attached, its terminal's size and its id file.
    for (const char* key : {"AttachStdin", "AttachStdout", "AttachStderr"}) c.erase(key);
    // Whether the engine closes the standard input once the first attached
    // client lets go: a setting of the container's own where its standard
    // input is open without a terminal (the service reads it to its end),
    // the creating client's trace anywhere else.
    if (!(member(c, "OpenStdin") == true && member(c, "Tty") != true)) c.erase("StdinOnce");
    h.erase("ContainerIDFile");
    h.erase("ConsoleSize");
    // A host name Docker chose: the short id, or the host's or another
    // container's, where docker refuses one of the deployment's.
    const std::string network_mode = text_in(member(h, "NetworkMode"));
    const std::string uts = text_in(member(h, "UTSMode"));
    std::string hostname = text_in(member(c, "Hostname"));
    if (hostname == short_id || network_mode == "host" || network_mode.rfind("container:", 0) == 0 ||
        uts == "host" || uts.rfind("container:", 0) == 0) {
        c.erase("Hostname");
        hostname = short_id;
    }
    if (auto it = h.find("Links"); it != h.end()) links_by_meaning(*it);
    // The network the container was created on. Its MAC address is the
    // container's own (Config.MacAddress): the form every engine takes at
    // create, and the one `docker create --mac-address` gives. An engine of
    // API 1.44 or later may show it on the endpoint alone.
    const std::string main_network = network_mode.empty() || network_mode == "default" ? "bridge" : network_mode;
    json endpoints = json::object();
    if (networks.is_object())
        for (const auto& [name, e] : networks.items()) {
            if (!e.is_object()) unreadable_part("NetworkSettings.Networks." + name);
            json endpoint = endpoint_settings(e, short_id, hostname);
            endpoint.erase("MacAddress");
            if (const std::string mac = deployments_mac_address(e); !mac.empty()) {
                if (name != main_network) endpoint["MacAddress"] = mac;
                else if (unset(member(c, "MacAddress"))) c["MacAddress"] = mac;
            }
            endpoints[name] = std::move(endpoint);
        }
    json doc = json::object();
    doc["Config"] = std::move(c);
    doc["HostConfig"] = std::move(h);
    doc["Endpoints"] = std::move(endpoints);
    return doc.dump();
}

std::string with_emptied_entrypoint(const std::string& document, const json& image) {
    json doc = parsed_document(document);
    mark_emptied_entrypoint(doc["Config"], image);
    return doc.dump();
}

std::optional<std::int64_t> stop_timeout_of(const std::string& document) {
    const json doc = json::parse(document, nullptr, false);
    const json& timeout = member(member(doc, "Config"), "StopTimeout");
    if (!timeout.is_number_integer()) return std::nullopt;
    return timeout.get<std::int64_t>();
}

std::string without_image_defaults(const std::string& document, const json& image) {
    json doc = parsed_document(document);
    json& c = doc["Config"];
    if (auto it = c.find("Env"); it != c.end() && it->is_array()) {
        const auto& own = member(image, "Env");
        json kept = json::array();
        for (const auto& e : *it)
            if (!(own.is_array() && std::find(own.begin(), own.end(), e) != own.end())) kept.push_back(e);
        *it = kept;
    }
    if (auto it = c.find("Labels"); it != c.end() && it->is_object()) {
        const auto& own = member(image, "Labels");
        for (auto l = it->begin(); l != it->end();) {
            if (own.is_object() && own.contains(l.key()) && own[l.key()] == l.value()) l = it->erase(l);
            else ++l;
        }
    }
    for (const char* set : {"ExposedPorts", "Volumes"})
        if (auto it = c.find(set); it != c.end() && it->is_object()) {
            const auto& own = member(image, set);
            for (auto e = it->begin(); e != it->end();) {
                if (own.is_object() && own.contains(e.key())) e = it->erase(e);
                else ++e;
            }
        }
    const auto same = [&](const char* key) {
        const json& mine = member(c, key);
        const json& theirs = member(image, key);
        return mine == theirs || (unset(mine) && unset(theirs));
    };
    for (const char* key : {"User", "WorkingDir", "StopSignal", "Shell", "OnBuild", "Healthcheck"})
        if (same(key)) c.erase(key);
    // An entry point of its own takes no command from the image: the
    // command goes with it.
    const bool own_entrypoint = !same("Entrypoint");
    const bool own_command = !same("Cmd");
    if (!own_entrypoint) {
        c.erase("Entrypoint");
        if (!own_command) c.erase("Cmd");
    }
    return doc.dump();
}

namespace {

std::string restart_text(const json& policy) {
    std::string name = text_in(member(policy, "Name"));
    if (name.empty()) name = "no";
    const auto& count = member(policy, "MaximumRetryCount");
    if (name == "on-failure" && count.is_number_integer() && count.get<std::int64_t>() != 0)
        return fmt::format("on-failure:{}", count.get<std::int64_t>());
    return name;
}

std::string port_key(const PortMapping& p) { return fmt::format("{}/{}", p.container_port, p.protocol); }

// Each published port and its first binding (host address, host port).
std::map<std::string, std::pair<std::string, std::string>> first_bindings_of(const json& bindings) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (!bindings.is_object()) return out;
    for (const auto& [key, list] : bindings.items())
        if (list.is_array() && !list.empty())
            out[key] = {text_in(member(list[0], "HostIp")), text_in(member(list[0], "HostPort"))};
    return out;
}

void apply_ports(json& c, json& h, const std::vector<PortMapping>& ports) {
    std::map<std::string, std::pair<std::string, std::string>> wanted;
    for (const auto& p : ports)
        wanted.emplace(port_key(p), std::pair{p.bind.value_or(""), std::to_string(p.host_port)});
    // The ports the record was read from: every binding stays as it was.
    if (wanted == first_bindings_of(member(h, "PortBindings"))) return;
    json& exposed = c["ExposedPorts"];
    if (!exposed.is_object()) exposed = json::object();
    if (const json& old = member(h, "PortBindings"); old.is_object())
        for (const auto& [key, list] : old.items()) exposed.erase(key);
    json bindings = json::object();
    for (const auto& p : ports) {
        const std::string key = port_key(p);
        json& list = bindings[key];
        if (!list.is_array()) list = json::array();
        const json binding = {{"HostIp", p.bind.value_or("")}, {"HostPort", std::to_string(p.host_port)}};
        if (std::find(list.begin(), list.end(), binding) == list.end()) list.push_back(binding);
        exposed[key] = json::object();
    }
    h["PortBindings"] = bindings;
}

struct WantedMount {
    const VolumeMount* mount;
    bool used = false;
};

// "source:target[:options]" cut in three; a text without a source is an
// anonymous volume's target.
struct BindText {
    std::string source, target, options;
};
BindText read_bind(const std::string& text) {
    const auto first = text.find(':');
    if (first == std::string::npos) return {"", text, ""};
    const auto second = text.find(':', first + 1);
    if (second == std::string::npos) return {text.substr(0, first), text.substr(first + 1), ""};
    return {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}
bool read_only_options(const std::string& options) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const auto comma = options.find(',', start);
        if (options.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == "ro") return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// The mounts of the record: each one the document already has (same
// source, target and mode) stays as written there, with its options; the
// others are binds of their own; the rest go.
void apply_mounts(json& c, json& h, const std::vector<VolumeMount>& volumes) {
    std::vector<WantedMount> wanted;
    for (const auto& v : volumes) wanted.push_back({&v});
    const auto take = [&](const std::string& source, const std::string& target, bool read_only) {
        for (auto& w : wanted)
            if (!w.used && w.mount->target == target && w.mount->source == source && w.mount->read_only == read_only) {
                w.used = true;
                return true;
            }
        return false;
    };
    json mounts = json::array(), binds = json::array();
    if (const json& old = member(h, "Mounts"); old.is_array())
        for (const auto& m : old) {
            // A tmpfs has no source a record could name.
            if (text_in(member(m, "Type")) == "tmpfs" ||
                take(text_in(member(m, "Source")), text_in(member(m, "Target")), member(m, "ReadOnly") == true))
                mounts.push_back(m);
        }
    if (const json& old = member(h, "Binds"); old.is_array())
        for (const auto& b : old) {
            const BindText t = read_bind(text_in(b));
            if (take(t.source, t.target, read_only_options(t.options))) binds.push_back(b);
        }
    for (const auto& w : wanted) {
        if (w.used) continue;
        const VolumeMount& v = *w.mount;
        if (v.source.empty())
            mounts.push_back({{"Type", "volume"}, {"Target", v.target}, {"ReadOnly", v.read_only}});
        else
            binds.push_back(v.source + ":" + v.target + (v.read_only ? ":ro" : ""));
    }
    // A mount point the container no longer mounts is no volume of its own
    // either (an image's comes back from the image).
    if (auto it = c.find("Volumes"); it != c.end() && it->is_object())
        for (auto e = it->begin(); e != it->end();) {
            const bool kept = std::any_of(volumes.begin(), volumes.end(), [&](const VolumeMount& v) {
                return v.target == e.key();
            });
            if (!kept) e = it->erase(e);
            else ++e;
        }
    h["Binds"] = binds.empty() ? json(nullptr) : binds;
    h["Mounts"] = mounts.empty() ? json(nullptr) : mounts;
}

void set_aliases(json& endpoint, const std::vector<std::string>& aliases) {
    std::vector<std::string> wanted = aliases;
    std::sort(wanted.begin(), wanted.end());
    if (sorted_texts(member(endpoint, "Aliases")) == wanted) return;
    if (aliases.empty()) endpoint.erase("Aliases");
    else endpoint["Aliases"] = aliases;
}

void apply_networks(json& doc, const ContainerLaunchConfig& config) {
    json& h = doc["HostConfig"];
    const json old = doc["Endpoints"];
    const std::string mode = text_in(member(h, "NetworkMode"));
    const std::string main = config.network.value_or(mode.empty() || mode == "default" ? std::string("bridge") : mode);
    json endpoints = json::object();
    const auto endpoint = [&](const std::string& name) { return old.contains(name) ? old[name] : json::object(); };
    if (mode.rfind("container:", 0) == 0 && old.empty() && main == "bridge") {
        // Another container's network namespace, which the record reads as
        // no network at all: unchanged.
    } else if (is_mode_network(main)) {
        h["NetworkMode"] = main;
        // No interface of its own there for a MAC address to name: Docker
        // refuses one beside such a mode.
        doc["Config"].erase("MacAddress");
        if (main == "host" || main == "none") endpoints[main] = endpoint(main);
    } else {
        if (!(mode == main || (mode == "default" && main == "bridge"))) h["NetworkMode"] = main;
        endpoints[main] = endpoint(main);
        set_aliases(endpoints[main], takes_aliases(main) ? config.network_aliases : std::vector<std::string>{});
        for (const auto& network : config.extra_networks) {
            endpoints[network] = endpoint(network);
            const auto own = config.extra_network_aliases.find(network);
            std::vector<std::string> aliases;
            if (takes_aliases(network)) {
                if (own != config.extra_network_aliases.end()) aliases = own->second;
                else if (!config.network_aliases.empty()) aliases = {config.network_aliases.front()};
            }
            set_aliases(endpoints[network], aliases);
        }
    }
    doc["Endpoints"] = std::move(endpoints);
    doc["Main"] = main;
}

}  // namespace

json meant_document(const ContainerLaunchConfig& config) {
    if (!config.document) throw Error("a recreation without the document of the container it replaces");
    json doc = parsed_document(*config.document);
    json& c = doc["Config"];
    json& h = doc["HostConfig"];
    c["Image"] = config.image;
    json env = json::array();
    for (const auto& [k, v] : config.env) env.push_back(k + "=" + v);
    c["Env"] = env;
    json labels = json::object();
    for (const auto& [k, v] : config.labels) labels[k] = v;
    c["Labels"] = labels;
    // A record that names the policy alone (as a snapshot reads it) keeps
    // the document's retry count.
    const std::string policy = config.restart_policy.empty() ? "no" : config.restart_policy;
    std::string had = restart_text(member(h, "RestartPolicy"));
    if (policy.find(':') == std::string::npos) had = had.substr(0, had.find(':'));
    if (had != policy) h["RestartPolicy"] = json(api::detail::restart_policy(config.restart_policy));
    apply_ports(c, h, config.ports);
    apply_mounts(c, h, config.volumes);
    apply_networks(doc, config);
    return doc;
}

std::string document_create_body(const json& meant) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    for (const auto& [key, value] : meant.at("Config").items()) body[key] = value;
    body["HostConfig"] = meant.at("HostConfig");
    const std::string main = text_in(member(meant, "Main"));
    const json& endpoints = member(meant, "Endpoints");
    if (!is_mode_network(main) && endpoints.is_object() && endpoints.contains(main))
        body["NetworkingConfig"] = {{"EndpointsConfig", {{main, endpoints[main]}}}};
    return body.dump();
}

std::vector<std::pair<std::string, std::string>> document_further_endpoints(const json& meant) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string main = text_in(member(meant, "Main"));
    const json& endpoints = member(meant, "Endpoints");
    if (is_mode_network(main) || !endpoints.is_object()) return out;
    for (const auto& [name, e] : endpoints.items())
        if (name != main) out.emplace_back(name, e.dump());
    return out;
}

namespace {

[[noreturn]] void no_flag(const std::string& path, std::string_view why = {}) {
    throw Error(fmt::format("the docker command line cannot carry the container's {}{}", path,
                            why.empty() ? std::string(" (no flag of `docker create` gives it)")
                                        : fmt::format(" ({})", why)));
}

void add_flag(std::vector<std::string>& a, std::string flag, std::string value) {
    a.push_back(std::move(flag));
    a.push_back(std::move(value));
}

std::string number_text(const json& v) { return v.is_number_integer() ? std::to_string(v.get<std::int64_t>()) : v.dump(); }

std::string decimal_cpus(std::int64_t nano) {
    std::string whole = std::to_string(nano / 1'000'000'000);
    std::string frac = fmt::format("{:09}", nano % 1'000'000'000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? whole : whole + "." + frac;
}

// A value of a `--mount` field. Docker reads the flag as one CSV record,
// so a field holding a comma, a quote or a line break is quoted whole (see
// csv_field); only a carriage return before a line break, which its reader
// drops, has no form.
std::string mount_field(const std::string& path, const std::string& value) {
    if (value.find("\r\n") != std::string::npos) no_flag(path, "a value holding a carriage return before a line break");
    return value;
}

// One field of a CSV record as docker's reader takes it back: quoted, with
// its quotes doubled, where it holds what would end or open a field.
std::string csv_field(const std::string& field) {
    if (field.find_first_of(",\"\n") == std::string::npos) return field;
    std::string out = "\"";
    for (const char ch : field) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

std::string mount_flag(const json& m) {
    const std::string path = "HostConfig.Mounts";
    std::vector<std::string> parts;
    for (const auto& [key, value] : m.items()) {
        if (unset(value)) continue;
        if (key == "Type") parts.push_back("type=" + mount_field(path, text_in(value)));
        else if (key == "Source") parts.push_back("source=" + mount_field(path, text_in(value)));
        else if (key == "Target") parts.push_back("target=" + mount_field(path, text_in(value)));
        else if (key == "ReadOnly") parts.push_back("readonly");
        else if (key == "Consistency") parts.push_back("consistency=" + mount_field(path, text_in(value)));
        else if (key == "BindOptions") {
            for (const auto& [k, v] : value.items()) {
                if (unset(v)) continue;
                if (k == "Propagation") parts.push_back("bind-propagation=" + mount_field(path, text_in(v)));
                else if (k == "NonRecursive") parts.push_back("bind-recursive=disabled");
                else no_flag(path + ".BindOptions." + k);
            }
        } else if (key == "VolumeOptions") {
            for (const auto& [k, v] : value.items()) {
                if (unset(v)) continue;
                if (k == "NoCopy") parts.push_back("volume-nocopy");
                else if (k == "Labels")
                    for (const auto& [lk, lv] : v.items())
                        parts.push_back("volume-label=" + mount_field(path, lk + "=" + text_in(lv)));
                else if (k == "DriverConfig") {
                    for (const auto& [dk, dv] : v.items()) {
                        if (unset(dv)) continue;
                        if (dk == "Name") parts.push_back("volume-driver=" + mount_field(path, text_in(dv)));
                        else if (dk == "Options")
                            for (const auto& [ok, ov] : dv.items())
                                parts.push_back("volume-opt=" + mount_field(path, ok + "=" + text_in(ov)));
                        else no_flag(path + ".VolumeOptions.DriverConfig." + dk);
                    }
                } else no_flag(path + ".VolumeOptions." + k);
            }
        } else if (key == "TmpfsOptions") {
            for (const auto& [k, v] : value.items()) {
                if (unset(v)) continue;
                if (k == "SizeBytes") parts.push_back("tmpfs-size=" + number_text(v));
                else if (k == "Mode" && v.is_number_integer()) parts.push_back(fmt::format("tmpfs-mode={:o}", v.get<std::int64_t>()));
                else no_flag(path + ".TmpfsOptions." + k);
            }
        } else {
            no_flag(path + "." + key);
        }
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + csv_field(p);
    return out;
}

std::string port_flag(const std::string& key, const json& binding) {
    // "80/tcp" -> "80" (tcp is docker's default) or "53/udp".
    std::string port = key;
    if (port.size() > 4 && port.compare(port.size() - 4, 4, "/tcp") == 0) port.resize(port.size() - 4);
    std::string ip = text_in(member(binding, "HostIp"));
    const std::string host_port = text_in(member(binding, "HostPort"));
    if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
    if (ip.empty()) return host_port.empty() ? port : host_port + ":" + port;
    return ip + ":" + host_port + ":" + port;
}

// Whether `path`'s value is the image's own (the image gives it already).
bool images_own(const json* image, const char* key, const json& value) {
    if (!image) return false;
    const json& theirs = member(*image, key);
    return value == theirs || (unset(value) && unset(theirs));
}

void healthcheck_flags(std::vector<std::string>& a, const json& h) {
    const std::string path = "Config.Healthcheck";
    // A check switched off: Docker keeps the image's timings beside it,
    // which docker refuses beside --no-healthcheck and takes from the image
    // again.
    if (const json& test = member(h, "Test"); test.is_array() && !test.empty() && test[0] == "NONE") {
        a.push_back("--no-healthcheck");
        return;
    }
    for (const auto& [key, value] : h.items()) {
        if (unset(value)) continue;
        if (key == "Test") {
            const std::string form = value.is_array() && !value.empty() ? text_in(value[0]) : "";
            if (form == "NONE") a.push_back("--no-healthcheck");
            else if (form == "CMD-SHELL" && value.size() == 2) add_flag(a, "--health-cmd", text_in(value[1]));
            else no_flag(path, "a health check in exec form");
        } else if (key == "Interval") add_flag(a, "--health-interval", number_text(value) + "ns");
        else if (key == "Timeout") add_flag(a, "--health-timeout", number_text(value) + "ns");
        else if (key == "StartPeriod") add_flag(a, "--health-start-period", number_text(value) + "ns");
        else if (key == "StartInterval") add_flag(a, "--health-start-interval", number_text(value) + "ns");
        else if (key == "Retries") add_flag(a, "--health-retries", number_text(value));
        else no_flag(path + "." + key);
    }
}

// The targets the document mounts something at.
std::set<std::string> mounted_targets(const json& h) {
    std::set<std::string> out;
    if (const json& binds = member(h, "Binds"); binds.is_array())
        for (const auto& b : binds) out.insert(read_bind(text_in(b)).target);
    if (const json& mounts = member(h, "Mounts"); mounts.is_array())
        for (const auto& m : mounts) out.insert(text_in(member(m, "Target")));
    if (const json& tmpfs = member(h, "Tmpfs"); tmpfs.is_object())
        for (const auto& [target, options] : tmpfs.items()) out.insert(target);
    return out;
}

void endpoint_flags(std::vector<std::string>& a, const std::string& network, const json& e, bool at_create) {
    const std::string path = "Endpoints." + network;
    for (const auto& [key, value] : e.items()) {
        if (unset(value)) continue;
        if (key == "Aliases") {
            for (const auto& alias : value) add_flag(a, at_create ? "--network-alias" : "--alias", text_in(alias));
        } else if (key == "Links") {
            for (const auto& link : value) add_flag(a, "--link", text_in(link));
        } else if (key == "IPAMConfig") {
            for (const auto& [k, v] : value.items()) {
                if (unset(v)) continue;
                if (k == "IPv4Address") add_flag(a, "--ip", text_in(v));
                else if (k == "IPv6Address") add_flag(a, "--ip6", text_in(v));
                else if (k == "LinkLocalIPs")
                    for (const auto& ip : v) add_flag(a, "--link-local-ip", text_in(ip));
                else no_flag(path + ".IPAMConfig." + k);
            }
        } else if (key == "MacAddress") {
            if (!at_create) no_flag(path + ".MacAddress", "a MAC address on a further network, which `docker network "
                                                          "connect` has no flag for");
            add_flag(a, "--mac-address", text_in(value));
        } else {
            no_flag(path + "." + key);
        }
    }
}

}  // namespace

void require_mac_address_carried(const json& meant, const std::string& spoken, const std::string& own) {
    if (unset(member(member(meant, "Config"), "MacAddress"))) return;
    const auto spoken_version = api::detail::parse_api_version(spoken);
    const auto own_version = api::detail::parse_api_version(own);
    const std::pair<int, int> per_network{1, 44};
    if (!spoken_version || !own_version || *own_version < per_network || !(*spoken_version < per_network)) return;
    no_flag("Config.MacAddress",
            fmt::format("docker of API {0} gives a MAC address per network, which needs API 1.44, and this engine speaks "
                        "API {1}: docker would refuse it only once the container was stopped",
                        kl::terminal_safe(own), kl::terminal_safe(spoken)));
}

std::vector<std::string> endpoint_connect_args(const std::string& network, const std::string& endpoint) {
    std::vector<std::string> a;
    const json e = json::parse(endpoint, nullptr, false);
    if (e.is_object()) endpoint_flags(a, network, e, false);
    return a;
}

std::vector<std::string> document_create_args(const json& meant, const json* image) {
    std::vector<std::string> a;
    const json& c = meant.at("Config");
    const json& h = meant.at("HostConfig");
    const std::set<std::string> targets = mounted_targets(h);
    std::vector<std::string> after_image;
    for (const auto& [key, value] : c.items()) {
        const std::string path = "Config." + key;
        if (key == "Env" || key == "Image" || key == "Labels" || key == "Entrypoint" || key == "Cmd") continue;
        if (unset(value) && !(zero_is_a_setting(key) && !value.is_null())) continue;
        if (key == "Hostname") add_flag(a, "--hostname", text_in(value));
        else if (key == "Domainname") add_flag(a, "--domainname", text_in(value));
        else if (key == "User") { if (!images_own(image, "User", value)) add_flag(a, "--user", text_in(value)); }
        else if (key == "WorkingDir") { if (!images_own(image, "WorkingDir", value)) add_flag(a, "--workdir", text_in(value)); }
        else if (key == "StopSignal") { if (!images_own(image, "StopSignal", value)) add_flag(a, "--stop-signal", text_in(value)); }
        else if (key == "StopTimeout") add_flag(a, "--stop-timeout", number_text(value));
        else if (key == "Tty") a.push_back("--tty");
        else if (key == "OpenStdin") a.push_back("--interactive");
        else if (key == "StdinOnce") {
            // `docker create --interactive` always sets it.
            if (value != true) no_flag(path, "an open standard input that stays open after an attach");
        }
        else if (key == "MacAddress") add_flag(a, "--mac-address", text_in(value));
        else if (key == "ExposedPorts") {
            for (const auto& [port, unused] : value.items())
                if (!(image && member(member(*image, "ExposedPorts"), port.c_str()).is_object()))
                    add_flag(a, "--expose", port);
        } else if (key == "Volumes") {
            // A mount point that something is mounted at is that mount's.
            for (const auto& [target, unused] : value.items())
                if (!targets.count(target) && !(image && member(member(*image, "Volumes"), target.c_str()).is_object()))
                    add_flag(a, "--volume", target);
        } else if (key == "Healthcheck") {
            if (!images_own(image, "Healthcheck", value)) healthcheck_flags(a, value);
        } else if (key == "Shell" || key == "OnBuild" || key == "ArgsEscaped") {
            if (!images_own(image, key.c_str(), value)) no_flag(path);
        } else {
            no_flag(path);
        }
    }
    if (const json& labels = member(c, "Labels"); labels.is_object())
        for (const auto& [k, v] : labels.items()) add_flag(a, "--label", k + "=" + text_in(v));
    // The entry point and command: what the image gives is left to it.
    const json& entrypoint = member(c, "Entrypoint");
    const json& command = member(c, "Cmd");
    const bool own_entrypoint = !unset(entrypoint) && !images_own(image, "Entrypoint", entrypoint);
    // An entry point given without a command takes none from the image:
    // docker is given the entry point, so that it does not.
    const bool keeps_no_command = unset(command) && !unset(entrypoint) && image &&
                                  !unset(member(*image, "Cmd"));
    if (own_entrypoint || keeps_no_command) {
        if (entrypoint.size() > 1) no_flag("Config.Entrypoint", "an entry point of several elements");
        add_flag(a, "--entrypoint", text_in(entrypoint[0]));
        for (const auto& arg : list_or_empty(command)) after_image.push_back(text_in(arg));
    } else if (!unset(command) && !images_own(image, "Cmd", command)) {
        for (const auto& arg : command) after_image.push_back(text_in(arg));
    }

    std::string network;
    for (const auto& [key, value] : h.items()) {
        const std::string path = "HostConfig." + key;
        if (unset(value) && !(zero_is_a_setting(key) && !value.is_null())) continue;
        if (key == "Binds") { for (const auto& b : value) add_flag(a, "--volume", text_in(b)); }
        else if (key == "Mounts") { for (const auto& m : value) add_flag(a, "--mount", mount_flag(m)); }
        else if (key == "LogConfig") {
            for (const auto& [k, v] : value.items()) {
                if (unset(v)) continue;
                if (k == "Type") add_flag(a, "--log-driver", text_in(v));
                else if (k == "Config") for (const auto& [ok, ov] : v.items()) add_flag(a, "--log-opt", ok + "=" + text_in(ov));
                else no_flag(path + "." + k);
            }
        } else if (key == "NetworkMode") {
            if (value != "default") add_flag(a, "--network", text_in(value));
        } else if (key == "PortBindings") {
            for (const auto& [port, list] : value.items())
                for (const auto& b : list_or_empty(list)) add_flag(a, "--publish", port_flag(port, b));
        } else if (key == "RestartPolicy") {
            const std::string policy = restart_text(value);
            if (policy != "no") add_flag(a, "--restart", policy);
        } else if (key == "AutoRemove") a.push_back("--rm");
        else if (key == "VolumeDriver") add_flag(a, "--volume-driver", text_in(value));
        else if (key == "VolumesFrom") { for (const auto& v : value) add_flag(a, "--volumes-from", text_in(v)); }
        else if (key == "CapAdd") { for (const auto& v : value) add_flag(a, "--cap-add", text_in(v)); }
        else if (key == "CapDrop") { for (const auto& v : value) add_flag(a, "--cap-drop", text_in(v)); }
        else if (key == "CgroupnsMode") add_flag(a, "--cgroupns", text_in(value));
        else if (key == "Dns") { for (const auto& v : value) add_flag(a, "--dns", text_in(v)); }
        else if (key == "DnsOptions") { for (const auto& v : value) add_flag(a, "--dns-option", text_in(v)); }
        else if (key == "DnsSearch") { for (const auto& v : value) add_flag(a, "--dns-search", text_in(v)); }
        else if (key == "ExtraHosts") { for (const auto& v : value) add_flag(a, "--add-host", text_in(v)); }
        else if (key == "GroupAdd") { for (const auto& v : value) add_flag(a, "--group-add", text_in(v)); }
        else if (key == "IpcMode") add_flag(a, "--ipc", text_in(value));
        else if (key == "Links") { for (const auto& v : value) add_flag(a, "--link", text_in(v)); }
        else if (key == "OomScoreAdj") add_flag(a, "--oom-score-adj", number_text(value));
        else if (key == "PidMode") add_flag(a, "--pid", text_in(value));
        else if (key == "Privileged") a.push_back("--privileged");
        else if (key == "PublishAllPorts") a.push_back("--publish-all");
        else if (key == "ReadonlyRootfs") a.push_back("--read-only");
        else if (key == "SecurityOpt") {
            for (const auto& v : value) {
                const std::string o = text_in(v);
                // The docker program reads a seccomp profile from the file
                // named: the engine keeps its content.
                if (o.rfind("seccomp=", 0) == 0 && o != "seccomp=unconfined") no_flag(path, "a seccomp profile given by its content");
                add_flag(a, "--security-opt", o);
            }
        } else if (key == "StorageOpt") { for (const auto& [k, v] : value.items()) add_flag(a, "--storage-opt", k + "=" + text_in(v)); }
        else if (key == "Tmpfs") {
            for (const auto& [target, options] : value.items())
                add_flag(a, "--tmpfs", unset(options) ? target : target + ":" + text_in(options));
        } else if (key == "UTSMode") add_flag(a, "--uts", text_in(value));
        else if (key == "UsernsMode") add_flag(a, "--userns", text_in(value));
        else if (key == "ShmSize") add_flag(a, "--shm-size", number_text(value));
        else if (key == "Sysctls") { for (const auto& [k, v] : value.items()) add_flag(a, "--sysctl", k + "=" + text_in(v)); }
        else if (key == "Runtime") add_flag(a, "--runtime", text_in(value));
        else if (key == "Isolation") add_flag(a, "--isolation", text_in(value));
        else if (key == "CpuShares") add_flag(a, "--cpu-shares", number_text(value));
        else if (key == "Memory") add_flag(a, "--memory", number_text(value));
        else if (key == "NanoCpus") add_flag(a, "--cpus", decimal_cpus(value.get<std::int64_t>()));
        else if (key == "CgroupParent") add_flag(a, "--cgroup-parent", text_in(value));
        else if (key == "BlkioWeight") add_flag(a, "--blkio-weight", number_text(value));
        else if (key == "BlkioWeightDevice") {
            for (const auto& d : value)
                add_flag(a, "--blkio-weight-device", text_in(member(d, "Path")) + ":" + number_text(member(d, "Weight")));
        } else if (key == "BlkioDeviceReadBps" || key == "BlkioDeviceWriteBps" || key == "BlkioDeviceReadIOps" ||
                   key == "BlkioDeviceWriteIOps") {
            const std::string flag = key == "BlkioDeviceReadBps"    ? "--device-read-bps"
                                     : key == "BlkioDeviceWriteBps" ? "--device-write-bps"
                                     : key == "BlkioDeviceReadIOps" ? "--device-read-iops"
                                                                    : "--device-write-iops";
            for (const auto& d : value) add_flag(a, flag, text_in(member(d, "Path")) + ":" + number_text(member(d, "Rate")));
        } else if (key == "CpuPeriod") add_flag(a, "--cpu-period", number_text(value));
        else if (key == "CpuQuota") add_flag(a, "--cpu-quota", number_text(value));
        else if (key == "CpuRealtimePeriod") add_flag(a, "--cpu-rt-period", number_text(value));
        else if (key == "CpuRealtimeRuntime") add_flag(a, "--cpu-rt-runtime", number_text(value));
        else if (key == "CpusetCpus") add_flag(a, "--cpuset-cpus", text_in(value));
        else if (key == "CpusetMems") add_flag(a, "--cpuset-mems", text_in(value));
        else if (key == "Devices") {
            for (const auto& d : value) {
                std::string permissions = text_in(member(d, "CgroupPermissions"));
                add_flag(a, "--device", text_in(member(d, "PathOnHost")) + ":" + text_in(member(d, "PathInContainer")) +
                                        (permissions.empty() ? "" : ":" + permissions));
            }
        } else if (key == "DeviceCgroupRules") { for (const auto& v : value) add_flag(a, "--device-cgroup-rule", text_in(v)); }
        else if (key == "KernelMemory") add_flag(a, "--kernel-memory", number_text(value));
        else if (key == "MemoryReservation") add_flag(a, "--memory-reservation", number_text(value));
        else if (key == "MemorySwap") add_flag(a, "--memory-swap", number_text(value));
        else if (key == "MemorySwappiness") add_flag(a, "--memory-swappiness", number_text(value));
        else if (key == "OomKillDisable") a.push_back("--oom-kill-disable");
        else if (key == "PidsLimit") add_flag(a, "--pids-limit", number_text(value));
        else if (key == "Ulimits") {
            for (const auto& u : value)
                add_flag(a, "--ulimit", fmt::format("{}={}:{}", text_in(member(u, "Name")), number_text(member(u, "Soft")),
                                                number_text(member(u, "Hard"))));
        } else if (key == "Init") a.push_back(value == true ? "--init" : "--init=false");
        else if (key == "MaskedPaths" || key == "ReadonlyPaths") {
            // The engine's own for every container that is not privileged:
            // the check sees any other.
        } else {
            no_flag(path);
        }
    }
    const std::string main = text_in(member(meant, "Main"));
    const json& endpoints = member(meant, "Endpoints");
    if (!is_mode_network(main) && endpoints.is_object() && endpoints.contains(main))
        endpoint_flags(a, main, endpoints[main], true);
    for (const auto& [name, endpoint] : document_further_endpoints(meant)) (void)endpoint_connect_args(name, endpoint);
    a.push_back(text_in(member(c, "Image")));
    a.insert(a.end(), after_image.begin(), after_image.end());
    return a;
}

namespace {

// The members of one part, each as the comparison reads it: unset ones
// gone, the forms two clients write for one meaning made one.
void by_meaning(json& part) {
    if (!part.is_object()) return;
    for (auto it = part.begin(); it != part.end();) {
        json& v = *it;
        if (v.is_object()) by_meaning(v);
        if (unset(v) && !(zero_is_a_setting(it.key()) && !v.is_null())) it = part.erase(it);
        else ++it;
    }
}

std::string capability(std::string c) {
    for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c != "ALL" && c.rfind("CAP_", 0) != 0) c = "CAP_" + c;
    return c;
}

json comparable(const json& doc, const std::string& short_id, const std::string& hostname) {
    json c = member(doc, "Config");
    json h = member(doc, "HostConfig");
    json e = member(doc, "Endpoints");
    c.erase("Env");
    c.erase("Labels");
    // An emptied entry point reads back as none.
    if (emptied_entrypoint(member(c, "Entrypoint"))) c.erase("Entrypoint");
    // A mount point something is mounted at is that mount's.
    if (auto it = c.find("Volumes"); it != c.end() && it->is_object()) {
        const auto targets = mounted_targets(h);
        for (auto v = it->begin(); v != it->end();) {
            if (targets.count(v.key())) v = it->erase(v);
            else ++v;
        }
    }
    for (const char* key : {"CapAdd", "CapDrop"})
        if (auto it = h.find(key); it != h.end() && it->is_array()) {
            std::vector<std::string> caps;
            for (const auto& cap : *it) caps.push_back(capability(text_in(cap)));
            std::sort(caps.begin(), caps.end());
            *it = caps;
        }
    if (member(h, "NetworkMode") == "default") h["NetworkMode"] = "bridge";
    if (auto it = h.find("RestartPolicy"); it != h.end() && text_in(member(*it, "Name")).empty()) (*it)["Name"] = "no";
    if (member(h, "Runtime") == "runc") h.erase("Runtime");
    if (auto it = h.find("Links"); it != h.end()) links_by_meaning(*it);
    if (auto it = h.find("Binds"); it != h.end() && it->is_array()) {
        std::vector<std::string> binds = sorted_texts(*it);
        *it = binds;
    }
    if (!e.is_object()) e = json::object();
    for (auto& [name, endpoint] : e.items()) {
        endpoint = endpoint_settings(endpoint, short_id, hostname);
        if (auto it = endpoint.find("Aliases"); it != endpoint.end()) *it = sorted_texts(*it);
        if (auto it = endpoint.find("Links"); it != endpoint.end()) *it = sorted_texts(*it);
    }
    by_meaning(c);
    by_meaning(h);
    return json{{"Config", c}, {"HostConfig", h}, {"Endpoints", e}};
}

// The create of `meant` as Docker completes it from the image: what the
// create leaves unset, the image gives.
json completed_from_image(json meant, const json* image) {
    if (!image || !image->is_object()) return meant;
    json& c = meant["Config"];
    for (const char* set : {"ExposedPorts", "Volumes", "Labels"})
        if (const json& own = member(*image, set); own.is_object())
            for (const auto& [k, v] : own.items())
                if (!member(c, set).is_object() || !c[set].contains(k)) c[set][k] = v;
    for (const char* key : {"User", "WorkingDir", "StopSignal", "Shell", "OnBuild"})
        if (unset(member(c, key))) c[key] = member(*image, key);
    if (unset(member(c, "Healthcheck"))) {
        c["Healthcheck"] = member(*image, "Healthcheck");
    } else if (const json& own = member(*image, "Healthcheck"); own.is_object()) {
        for (const auto& [k, v] : own.items())
            if (unset(member(c["Healthcheck"], k.c_str()))) c["Healthcheck"][k] = v;
    }
    if (unset(member(c, "Entrypoint"))) {
        if (unset(member(c, "Cmd"))) c["Cmd"] = member(*image, "Cmd");
        if (member(c, "Entrypoint").is_null()) c["Entrypoint"] = member(*image, "Entrypoint");
    }
    return meant;
}

// The values of each name of an environment, in their order: the command
// line hands docker an env-file first and names after it, so only the
// order of a name's own values means anything.
std::map<std::string, std::vector<std::string>> values_by_name(const json& entries) {
    std::map<std::string, std::vector<std::string>> out;
    if (!entries.is_array()) return out;
    for (const auto& entry : entries) {
        const std::string text = text_in(entry);
        const auto eq = text.find('=');
        if (eq == std::string::npos) out[text].push_back({});
        else out[text.substr(0, eq)].push_back(text.substr(eq + 1));
    }
    return out;
}

void compare_parts(const json& meant, const json& made, const std::string& prefix, std::vector<std::string>& out) {
    std::set<std::string> keys;
    for (const auto& [k, v] : meant.items()) keys.insert(k);
    for (const auto& [k, v] : made.items()) keys.insert(k);
    for (const auto& k : keys)
        if (member(meant, k.c_str()) != member(made, k.c_str())) out.push_back(kl::terminal_safe(prefix + k));
}

}  // namespace

std::vector<std::string> document_differences(const json& meant_in, const json& made, const json* image) {
    std::vector<std::string> out;
    const json meant = completed_from_image(meant_in, image);
    const json actual = json::parse(create_document_of(made));
    // The environment: each name with its values, never a value shown; a
    // variable the image gives is the image's.
    const auto wanted = values_by_name(member(meant["Config"], "Env"));
    const auto has = values_by_name(member(actual["Config"], "Env"));
    const auto from_image = values_by_name(image ? member(*image, "Env") : json());
    for (const auto& [key, values] : wanted)
        if (auto it = has.find(key); it == has.end() || it->second != values)
            out.push_back(fmt::format("environment variable `{}`", kl::terminal_safe(key)));
    for (const auto& [key, values] : has) {
        if (wanted.count(key)) continue;
        if (auto it = from_image.find(key); it != from_image.end() && it->second == values) continue;
        out.push_back(fmt::format("environment variable `{}` it was not given", kl::terminal_safe(key)));
    }
    const json& meant_labels = member(meant["Config"], "Labels");
    const json& made_labels = member(actual["Config"], "Labels");
    std::set<std::string> label_keys;
    for (const json* labels : {&meant_labels, &made_labels})
        if (labels->is_object())
            for (const auto& [k, v] : labels->items()) label_keys.insert(k);
    for (const auto& k : label_keys)
        if (member(meant_labels, k.c_str()) != member(made_labels, k.c_str()))
            out.push_back(fmt::format("label `{}`", kl::terminal_safe(k)));

    const std::string short_id = text_in(member(made, "Id")).substr(0, 12);
    std::string hostname = text_in(member(member(made, "Config"), "Hostname"));
    const json a = comparable(meant, short_id, hostname);
    const json b = comparable(actual, short_id, hostname);
    compare_parts(a["Config"], b["Config"], "Config.", out);
    compare_parts(a["HostConfig"], b["HostConfig"], "HostConfig.", out);
    std::set<std::string> networks;
    for (const auto& [k, v] : a["Endpoints"].items()) networks.insert(k);
    for (const auto& [k, v] : b["Endpoints"].items()) networks.insert(k);
    for (const auto& n : networks) {
        const std::string shown = kl::terminal_safe(n);
        if (!b["Endpoints"].contains(n)) out.push_back(fmt::format("network `{}`", shown));
        else if (!a["Endpoints"].contains(n)) out.push_back(fmt::format("network `{}`, which it was not to join", shown));
        else compare_parts(a["Endpoints"][n], b["Endpoints"][n], "Endpoints." + n + ".", out);
    }
    return out;
}

}  // namespace kl::docker
