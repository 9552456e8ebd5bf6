/*
 * Turns the JSON of a container inspection into an ObservedSpec that can be compared with a
 * template. synthesize_spec_from_inspect drives the work and calls one small reader per section.
 * The readers check types before they read, so an absent or malformed section leaves its part of
 * the spec empty instead of throwing. Mounts, ports and networks are sorted so that the same
 * container gives the same result whatever order the input had. The input is the object of one
 * container: an array around it would read as a container with nothing set.
 */
#include "adopt/observed_spec.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace kl::adopt {

namespace {

// Missing, not a string and empty all come back as "", so use member where the difference matters.
std::string text_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Points into object, so the result is valid only while that object lives unchanged. A key that
// holds JSON null gives a pointer to that null, not nullptr, which is why callers still check the
// type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

ObservedMount read_mount(const nlohmann::json& m) {
    ObservedMount out;
    const std::string type = text_at(m, "Type");
    // A type other than bind or tmpfs, or none at all, is taken as a volume. The kind is settled
    // first because it decides the key below: a volume is identified by its name, the others by
    // their source.
    out.kind = type == "bind" ? MountKind::bind : type == "tmpfs" ? MountKind::tmpfs : MountKind::volume;
    out.source = text_at(m, out.kind == MountKind::volume ? "Name" : "Source");
    out.target = text_at(m, "Destination");
    const nlohmann::json* rw = member(m, "RW");
    // Read-only needs an explicit false; a missing or non-boolean RW means writable.
    out.read_only = rw && rw->is_boolean() && !rw->get<bool>();
    return out;
}

// An unsigned 16-bit decimal with one optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Leading zeros are digits like any other: "08080" is 8080.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value cannot overflow however long the text is: "65536"
        // stops at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Reads keys such as "5432/tcp". Only the first binding supplies the host port; a port that is
// exposed but not published has no bindings and is kept with host_port empty. Keys whose number
// does not parse are skipped.
std::vector<ObservedPort> read_ports(const nlohmann::json& ports) {
    std::vector<ObservedPort> out;
    if (!ports.is_object()) return out;
    for (const auto& [key, bindings] : ports.items()) {
        const std::size_t slash = key.find('/');
        // Without a slash, substr gets npos and takes the whole key.
        auto port = parse_port(std::string_view(key).substr(0, slash));
        if (!port) continue;
        ObservedPort p;
        p.container_port = *port;
        p.protocol = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
        if (bindings.is_array() && !bindings.empty() && bindings.front().is_object()) {
            if (const nlohmann::json* h = member(bindings.front(), "HostPort"); h && h->is_string())
                p.host_port = parse_port(h->get<std::string>());
        }
        out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(), compare_observed_ports);
    return out;
}

std::optional<std::string> read_restart(const nlohmann::json& host_config) {
    const nlohmann::json* policy = member(host_config, "RestartPolicy");
    if (!policy) return std::nullopt;
    const nlohmann::json* name = member(*policy, "Name");
    if (!name || !name->is_string()) return std::nullopt;
    const std::string text = name->get<std::string>();
    // No policy, an empty name and "no" all mean the same here: no restart.
    if (text.empty() || text == "no") return std::nullopt;
    if (text == "on-failure") {
        std::int64_t count = 0;
        if (const nlohmann::json* c = member(*policy, "MaximumRetryCount")) {
            // The unsigned test comes first because is_number_integer is true for unsigned numbers
            // too. A count too large for int64 becomes 0, which drops the suffix.
            if (c->is_number_unsigned()) {
                const auto u = c->get<std::uint64_t>();
                count = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
            } else if (c->is_number_integer()) {
                count = c->get<std::int64_t>();
            }
        }
        // A count of 5 gives "on-failure:5"; zero or a negative count leaves plain "on-failure".
        if (count > 0) return text + ":" + std::to_string(count);
    }
    return text;
}

// "KEY=VALUE" strings split at the first '='; later keys win, strings
// without '=' are dropped.
std::map<std::string, std::string> split_env(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> out;
    for (const std::string& e : entries) {
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        out[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return out;
}

}  // namespace

// Orders by port number, then by protocol text, so 53/tcp comes before 53/udp.
bool compare_observed_ports(const ObservedPort& a, const ObservedPort& b) {
    if (a.container_port != b.container_port) return a.container_port < b.container_port;
    return a.protocol < b.protocol;
}

std::string config_image(const nlohmann::json& inspect) {
    const nlohmann::json* config = member(inspect, "Config");
    return config ? text_at(*config, "Image") : std::string();
}

std::vector<std::string> config_env(const nlohmann::json& inspect) {
    std::vector<std::string> out;
    const nlohmann::json* config = member(inspect, "Config");
    if (const nlohmann::json* env = config ? member(*config, "Env") : nullptr; env && env->is_array())
        for (const nlohmann::json& e : *env)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::pair<std::string, std::string> split_image_ref(std::string_view reference) {
    std::size_t slash = reference.rfind('/');
    std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t colon = reference.rfind(':');
    // A colon before the last slash belongs to a registry's port, not to a tag:
    // "registry:5000/app" stays whole with tag "latest", while "app:1.2" splits into "app" and
    // "1.2".
    if (colon == std::string_view::npos || colon < from) return {std::string(reference), "latest"};
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

ObservedSpec synthesize_spec_from_inspect(const nlohmann::json& inspect, const std::vector<std::string>& image_env) {
    ObservedSpec out;
    out.name = text_at(inspect, "Name");
    const std::size_t first = out.name.find_first_not_of('/');
    // Inspection writes the name with a leading slash, so "/db" becomes "db"; a name made only of
    // slashes becomes empty.
    out.name.erase(0, first == std::string::npos ? out.name.size() : first);
    const nlohmann::json* config = member(inspect, "Config");
    std::tie(out.image_repo, out.image_tag) = split_image_ref(config_image(inspect));
    if (const nlohmann::json* labels = config ? member(*config, "Labels") : nullptr; labels && labels->is_object())
        for (const auto& [key, value] : labels->items())
            if (value.is_string()) out.labels[key] = value.get<std::string>();
    if (const nlohmann::json* mounts = member(inspect, "Mounts"); mounts && mounts->is_array())
        for (const nlohmann::json& m : *mounts) out.mounts.push_back(read_mount(m));
    std::stable_sort(out.mounts.begin(), out.mounts.end(),
                     [](const ObservedMount& a, const ObservedMount& b) { return a.target < b.target; });
    if (const nlohmann::json* settings = member(inspect, "NetworkSettings")) {
        if (const nlohmann::json* networks = member(*settings, "Networks"); networks && networks->is_object())
            for (const auto& [name, value] : networks->items()) out.networks.push_back(name);
        if (const nlohmann::json* ports = member(*settings, "Ports")) out.ports = read_ports(*ports);
    }
    std::sort(out.networks.begin(), out.networks.end());
    if (const nlohmann::json* host_config = member(inspect, "HostConfig")) out.restart = read_restart(*host_config);
    const auto from_image = split_env(image_env);
    for (auto& [key, value] : split_env(config_env(inspect))) {
        auto it = from_image.find(key);
        // Keeps only what was set for this container. Without this, variables baked into the image
        // would show up in the drift as only_local. One that overrides the image's value is kept.
        if (it != from_image.end() && it->second == value) continue;  // the image's own, unchanged
        out.env.emplace(key, std::move(value));
    }
    // Without a boolean here, running keeps its initial value.
    if (const nlohmann::json* state = member(inspect, "State"))
        if (const nlohmann::json* running = member(*state, "Running"); running && running->is_boolean())
            out.running = running->get<bool>();
    return out;
}

}  // namespace kl::adopt
