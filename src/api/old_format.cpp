/*
 * Builds an ApiTemplate by hand from the older reply, looking keys up through small helpers that
 * give null or nullopt for a missing or mistyped value, so both cases take the same path.
 * convert_old_format_template picks out the sections, passes ports, volumes, health check and
 * network to their own converters, and leaves inputs and key files to the readers of template_io.
 * A root that is not an object is refused, while malformed parts below it are dropped or replaced
 * by defaults. The converters copy what they keep, so the result does not depend on the JSON value
 * afterwards.
 */
#include "api/old_format.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "api/template_io.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "eval/text.hpp"

namespace kl::api {

namespace {

// The pointer leads into `obj`, so it must not outlive or survive a change of that value. A key
// holding JSON null gives a non-null pointer to a null value; callers still have to test the type.
const JsonValue* member(const JsonValue& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// There is no conversion: the text "true" or the number 1 gives nullopt, and the caller's default
// then applies.
std::optional<bool> bool_member(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// A JSON integer not below 0 (any width), else nullopt.
std::optional<std::uint64_t> non_negative(const JsonValue* v) {
    if (!v) return std::nullopt;
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
    // above the signed 64-bit maximum must not be read as signed. A float such as 80.0 passes
    // neither test.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Health check numbers are narrowed to their field; values that do not fit
// are dropped rather than wrapped into a different number.
template <class T>
std::optional<T> narrowed(const JsonValue* v) {
    auto n = non_negative(v);
    // For a 16-bit field, 70000 is above 65535 and gives nullopt; a bare cast would have turned it
    // into 4464.
    if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*n);
}

// A decimal port with an optional leading '+', as written in "8080:80".
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. Leading zeros count towards the limit.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Has to hold before a number is cast to the 16-bit port fields.
bool valid_port(std::uint64_t n) { return n >= 1 && n <= 65535; }

std::optional<ApiPort> port_from_string(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    std::string_view host = std::string_view(text).substr(0, colon);
    std::string_view container = std::string_view(text).substr(colon + 1);
    std::string protocol = "tcp";
    if (auto slash = container.find('/'); slash != std::string_view::npos) {
        // The suffix names the transport; "53/udp" must stay udp or DNS-like
        // services would be published on the wrong protocol.
        const std::string suffix = ascii_lower(container.substr(slash + 1));
        if (suffix == "udp" || suffix == "sctp") protocol = suffix;
        // The suffix has to go before parsing, since parse_decimal refuses any character that is
        // not a digit.
        container = container.substr(0, slash);
    }
    auto internal = parse_decimal(container);
    if (!internal || !valid_port(*internal)) {
        client_log->warn("Skipping port `{}` of the old-format template: container port must be 1-65535", text);
        return std::nullopt;
    }
    ApiPort port;
    port.internal = static_cast<std::uint16_t>(*internal);
    // A host part that is no number, as in ":80", keeps the port with `external` unset; a number
    // out of range, as in "0:80", drops the whole port.
    if (auto external = parse_decimal(host)) {
        if (!valid_port(*external)) {
            client_log->warn("Skipping port `{}` of the old-format template: host port must be 1-65535", text);
            return std::nullopt;
        }
        port.external = static_cast<std::uint16_t>(*external);
    }
    port.protocol = protocol;
    return port;
}

// A missing `internal`, the text "80" and the number 0 all end in the same warning. Unlike the
// string form, the protocol is stored as given: it is not lower-cased, and it stays unset when
// missing.
std::optional<ApiPort> port_from_object(const JsonValue& obj) {
    auto internal = non_negative(member(obj, "internal"));
    if (!internal || !valid_port(*internal)) {
        client_log->warn("Skipping port {} of the old-format template: `internal` must be 1-65535", obj.dump());
        return std::nullopt;
    }
    ApiPort port;
    port.internal = static_cast<std::uint16_t>(*internal);
    // A null, negative or non-integer `external` reads as nullopt and leaves the field unset,
    // whereas 0 or 70000 rejects the port.
    if (auto external = non_negative(member(obj, "external"))) {
        if (!valid_port(*external)) {
            client_log->warn("Skipping port {} of the old-format template: `external` must be 1-65535", obj.dump());
            return std::nullopt;
        }
        port.external = static_cast<std::uint16_t>(*external);
    }
    port.protocol = string_member(obj, "protocol");
    return port;
}

// The value of `first` when present, else `second`; a chosen member that is
// not a string gives nullopt.
std::optional<std::string> first_present_string(const JsonValue& obj, const char* first, const char* second) {
    const JsonValue* v = member(obj, first);
    if (!v) v = member(obj, second);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Each field is read independently, so one bad value costs only itself. Entries of `test` that are
// not strings are left out and the others keep their order.
ApiHealthCheck healthcheck_from(const JsonValue& obj) {
    ApiHealthCheck hc;
    if (const JsonValue* test = member(obj, "test"); test && test->is_array())
        for (const auto& t : *test)
            if (t.is_string()) hc.test.push_back(t.get<std::string>());
    hc.interval = string_member(obj, "interval");
    hc.timeout = string_member(obj, "timeout");
    hc.start_period = string_member(obj, "start_period");
    hc.mode = string_member(obj, "mode");
    hc.path = string_member(obj, "path");
    hc.retries = narrowed<std::uint32_t>(member(obj, "retries"));
    hc.stable_seconds = narrowed<std::uint32_t>(member(obj, "stable_seconds"));
    hc.port = narrowed<std::uint16_t>(member(obj, "port"));
    hc.tcp = narrowed<std::uint16_t>(member(obj, "tcp"));
    return hc;
}

// A `docker` object settles which source is used: `network_provisioning` is not consulted beside
// it, even if `docker` names no usable network. Only the first entry of `networks` counts; with
// species "redis", the entry "{{ network }}" gives the name "redis". Without a name there is no
// network at all.
std::optional<ApiNetwork> network_from(const JsonValue& root, const std::string& species) {
    std::optional<std::string> name;
    if (const JsonValue* docker = member(root, "docker"); docker && docker->is_object()) {
        const JsonValue* networks = member(*docker, "networks");
        if (networks && networks->is_array() && !networks->empty() && (*networks)[0].is_string()) {
            name = (*networks)[0].get<std::string>();
            // An unrendered placeholder is no network name.
            if (name->find("{{") != std::string::npos) name = species;
        }
    } else if (const JsonValue* prov = member(root, "network_provisioning");
               prov && prov->is_object() && !prov->empty()) {
        // `network_name` wins over `primary.name`. The fallback depends on the key being absent,
        // so a `network_name` of the wrong type gives no name rather than trying `primary`.
        const JsonValue* chosen = member(*prov, "network_name");
        if (!chosen) {
            if (const JsonValue* primary = member(*prov, "primary")) chosen = member(*primary, "name");
        }
        if (chosen && chosen->is_string()) name = chosen->get<std::string>();
    }
    if (!name) return std::nullopt;
    ApiNetwork net;
    net.name = *name;
    net.aliases = {species};
    net.driver = "bridge";
    return net;
}

// Elements are boxed as they come, whatever their type; a missing key or a value that is not an
// array gives an empty list.
std::vector<JsonBox> array_values(const JsonValue& root, const char* key) {
    const JsonValue* v = member(root, key);
    if (!v || !v->is_array()) return {};
    return std::vector<JsonBox>(v->begin(), v->end());
}

}  // namespace

std::string capitalize_first(const std::string& text) { return kl::eval::upper_first(text); }

// Input order is kept and duplicates stay. Elements that are neither text nor object leave `port`
// empty and are passed over without a warning.
std::vector<ApiPort> port_spec_from_json(const JsonValue& array) {
    std::vector<ApiPort> ports;
    if (!array.is_array()) return ports;
    for (const auto& v : array) {
        std::optional<ApiPort> port;
        if (v.is_string())
            port = port_from_string(v.get<std::string>());
        else if (v.is_object())
            port = port_from_object(v);
        if (port) ports.push_back(std::move(*port));
    }
    return ports;
}

// `host` and `container` take precedence over `name` and `path`. An object with none of these keys
// still gives a volume, called "unnamed" with an empty path and both flags false.
std::vector<ApiVolume> volume_spec_from_json(const JsonValue& array) {
    std::vector<ApiVolume> volumes;
    if (!array.is_array()) return volumes;
    for (const auto& v : array) {
        if (!v.is_object()) continue;
        ApiVolume vol;
        vol.name = first_present_string(v, "host", "name").value_or("unnamed");
        vol.path = first_present_string(v, "container", "path").value_or("");
        vol.persistent = bool_member(v, "persistent").value_or(false);
        vol.backup = bool_member(v, "backup").value_or(false);
        volumes.push_back(std::move(vol));
    }
    return volumes;
}

ApiTemplate convert_old_format_template(const JsonValue& value) {
    if (!value.is_object()) throw Error("Template JSON is not an object");
    // Static because `section` returns references to it, which must stay valid for the whole
    // conversion.
    static const JsonValue empty = JsonValue::object();
    // The explicit return type matters: without it the lambda would return a copy of the section.
    // A missing or mistyped section reads as an empty object, so the lookups below need no checks
    // of their own.
    auto section = [&](const char* key) -> const JsonValue& {
        const JsonValue* v = member(value, key);
        return v && v->is_object() ? *v : empty;
    };
    const JsonValue& taxonomy = section("taxonomy");
    const JsonValue& info = section("template");
    const JsonValue& defaults = section("defaults");
    const JsonValue& docker = section("docker");

    // Besides being the slug, the species stands in for a missing display name ("redis" gives
    // "Redis") and serves as the network alias.
    std::string species = string_member(taxonomy, "species").value_or("");
    ApiTemplate t;
    t.version = string_member(info, "version").value_or("1.0");
    t.kind = "Asset";
    t.metadata.name = string_member(info, "name").value_or(capitalize_first(species));
    t.metadata.slug = species;
    t.metadata.type = string_member(taxonomy, "kingdom").value_or("");
    t.metadata.category = string_member(taxonomy, "family").value_or("");
    t.image.ref = string_member(defaults, "image").value_or("");
    if (const JsonValue* ports = member(defaults, "ports")) t.ports = port_spec_from_json(*ports);
    if (const JsonValue* volumes = member(defaults, "volumes")) t.volumes = volume_spec_from_json(*volumes);
    if (const JsonValue* hc = member(defaults, "healthcheck"); hc && hc->is_object()) t.healthcheck = healthcheck_from(*hc);

    // Sections that do not read as their records are left empty: an old
    // catalogue entry with a malformed extra must still be deployable.
    if (const JsonValue* inputs = member(value, "inputs")) {
        // Only kl::Error is absorbed here and for the key files below; any other exception leaves
        // the conversion.
        try {
            t.inputs = read_api_inputs(*inputs);
        } catch (const Error&) {
            t.inputs = ApiInputs{};
        }
    }
    if (const JsonValue* key_files = member(value, "key_files")) {
        try {
            t.key_files = read_api_key_files(*key_files);
        } catch (const Error&) {
            t.key_files.clear();
        }
    }
    if (const JsonValue* profiles = member(value, "profiles"); profiles && profiles->is_array()) {
        // Names are gathered apart from the template so that a bad element found midway leaves
        // `profiles` empty instead of half filled: ["dev", 3] gives nothing. Each name maps to
        // JSON null, and a repeated name is stored once.
        std::map<std::string, JsonBox> names;
        bool all_strings = true;
        for (const auto& p : *profiles) {
            if (!p.is_string()) {
                all_strings = false;
                break;
            }
            names.emplace(p.get<std::string>(), JsonValue());
        }
        if (all_strings) t.profiles = std::move(names);
    }
    t.rules = array_values(value, "rules");
    t.actions = array_values(value, "actions");
    t.pre_deploy = array_values(value, "pre_deploy");
    t.post_deploy = array_values(value, "post_deploy");
    t.network = network_from(value, species);
    // Labels are judged one at a time, unlike profiles: a label whose value is not a string is
    // dropped and the rest remain.
    if (const JsonValue* labels = member(docker, "labels"); labels && labels->is_object())
        for (const auto& [k, v] : labels->items())
            if (v.is_string()) t.labels.emplace(k, v.get<std::string>());
    // Assigned only when present, so that the struct's own "unless-stopped" survives otherwise.
    if (auto policy = string_member(docker, "restart_policy")) t.restart_policy = *policy;

    client_log->info("Converted old format template: {} v{} (image: {})", species, t.version, t.image.ref);
    return t;
}

}  // namespace kl::api
