/*
 * Builds a playbook template from the one the API sends, filling in fallbacks where the API left
 * fields out. The source is taken by value and emptied as the work goes on, so a section that
 * reads another one must run before that one is moved away. Names come first, because the species
 * feeds the specimen, the container name and the template id. Key files, config files, networks
 * and Docker options depend on each other and are converted in a fixed order. The legacy readers
 * then take the free-form JSON lists, and a migration step runs over the finished template.
 */
#include "templates/api_conversion.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string_view>
#include <utility>

#include "api/log.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "eval/random.hpp"
#include "eval/text.hpp"
#include "records/record.hpp"
#include "templates/legacy_loader.hpp"
#include "templates/placeholders.hpp"

namespace kl::templates {

using api::client_log;

namespace {

// The first of the texts that is not empty, or the empty text.
std::string first_non_empty(std::initializer_list<const std::string*> texts) {
    // The order of the list is the order of preference. The pointers are followed without a test,
    // so each must point to a live string.
    for (const std::string* t : texts)
        if (!t->empty()) return *t;
    return {};
}

// The text after the last '/', the whole text without one.
std::string_view last_segment(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_dir_keeper(std::string_view path) {
    // Only the last segment counts: "/data/.keep" is a keeper, "/data/.keep/x" is not.
    std::string_view name = last_segment(path);
    return name == ".keep" || name == ".gitkeep";
}

// A slug is used exactly as given, the metadata's before the identity's. Only a name is reshaped:
// "Redis Stack" becomes "redis-stack". With neither slug nor name the species is empty, and so is
// the container name taken from it.
std::string species_of(const api::ApiTemplate& t, const api::ApiIdentity& id) {
    std::string slug = first_non_empty({&t.metadata.slug, &id.slug});
    if (!slug.empty()) return slug;
    std::string name = eval::to_lower(t.metadata.name.empty() ? id.name : t.metadata.name);
    for (char& c : name)
        if (c == ' ') c = '-';
    return name;
}

// The first group of a fresh version 4 UUID: eight hexadecimal characters.
std::string specimen_suffix() {
    std::string uuid = eval::random_uuid();
    return uuid.substr(0, uuid.find('-'));
}

// An optional value as the debug events show it: None, Some(80), Some("udp").
std::string debug_optional(const std::optional<std::uint16_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}
std::string debug_optional(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", kl::debug_quoted(*v)) : "None";
}

// A missing external port becomes 0 and a missing protocol "tcp", after which an absent value and
// a written one look alike. The debug lines are logged from the source, where None and Some(0) can
// still be told apart.
std::vector<playbook::TemplatePortSpec> convert_ports(const std::vector<api::ApiPort>& ports) {
    client_log->debug("API template has {} ports", ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i)
        client_log->debug("  ApiPort[{}]: internal={}, external={}, protocol={}", i, ports[i].internal,
                          debug_optional(ports[i].external), debug_optional(ports[i].protocol));
    std::vector<playbook::TemplatePortSpec> out;
    out.reserve(ports.size());
    for (const api::ApiPort& p : ports)
        out.push_back({.internal = p.internal, .external = p.external.value_or(0),
                       .protocol = p.protocol.value_or("tcp"), .bind = std::nullopt});
    client_log->debug("Converted to {} TemplatePortSpec", out.size());
    return out;
}

// Names and paths are moved out, so the source list must not be read for them afterwards.
std::vector<playbook::TemplateVolumeSpec> convert_volumes(std::vector<api::ApiVolume>& volumes) {
    std::vector<playbook::TemplateVolumeSpec> out;
    out.reserve(volumes.size());
    for (api::ApiVolume& v : volumes)
        out.push_back({.name = std::move(v.name), .path = std::move(v.path), .host_path = std::nullopt,
                       .mode = std::nullopt, .persistent = v.persistent, .backup = v.backup});
    return out;
}

// The server's own fallbacks for a health check, which differ from those
// the legacy reader gives a missing key: a converted template carries them.
std::optional<playbook::TemplateHealthCheck> convert_healthcheck(std::optional<api::ApiHealthCheck>& source) {
    if (!source) return std::nullopt;
    api::ApiHealthCheck& h = *source;
    playbook::TemplateHealthCheck out;
    out.test = std::move(h.test);
    // Interval, timeout and retries always end up with a value. The start period, mode, path and
    // other fields are carried over as they came, unset ones included.
    out.interval = h.interval.value_or("30s");
    out.timeout = h.timeout.value_or("10s");
    out.retries = h.retries.value_or(3);
    out.start_period = std::move(h.start_period);
    out.mode = std::move(h.mode);
    out.path = std::move(h.path);
    out.port = h.port;
    out.tcp = h.tcp;
    out.stable_seconds = h.stable_seconds;
    return out;
}

// Key files that carry a template; directory keepers and empty ones are
// not files the deploy could write.
std::vector<playbook::KeyFileSpec> convert_key_files(std::vector<api::ApiKeyFile>& files) {
    std::vector<playbook::KeyFileSpec> out;
    for (api::ApiKeyFile& f : files) {
        // Both tests come before the moves below, because they read the path and put it in the
        // log.
        if (is_dir_keeper(f.container_path)) {
            client_log->debug("Skipping git placeholder key_file: {}", f.container_path);
            continue;
        }
        if (!f.template_ || f.template_->empty()) {
            client_log->debug("Skipping empty-template key_file: {}", f.container_path);
            continue;
        }
        playbook::KeyFileSpec spec;
        spec.name = std::move(f.name);
        spec.description = std::move(f.description);
        spec.container_path = std::move(f.container_path);
        spec.mode = f.mode.value_or("ro");
        // The text is rewritten by `qualify_input_placeholders` on its way into the key file;
        // config files go through the same call, so both kinds follow one placeholder form.
        spec.template_ = qualify_input_placeholders(*f.template_);
        for (api::ApiKeyFileExample& e : f.examples)
            spec.examples.push_back({.name = std::move(e.name), .content = std::move(e.content)});
        out.push_back(std::move(spec));
    }
    return out;
}

// Config files become further key files, unless a key file already writes
// that path or they hold nothing.
void append_config_files(const std::vector<api::ApiConfigFile>& configs, std::vector<playbook::KeyFileSpec>& keys) {
    std::set<std::string> written;
    // Only key files that survived conversion are counted. A key file skipped for an empty
    // template therefore does not stop a config file with the same path from being written.
    for (const playbook::KeyFileSpec& k : keys) written.insert(k.container_path);
    for (const api::ApiConfigFile& c : configs) {
        if (written.count(c.path)) continue;
        if (is_dir_keeper(c.path) || c.content.empty()) {
            client_log->debug("Skipping placeholder config_file (no content / dir keeper): {}", c.path);
            continue;
        }
        playbook::KeyFileSpec spec;
        // The key file has no name of its own to take, so one is made from the last path segment.
        spec.name = dashes_dots_to_underscores(last_segment(c.path));
        spec.container_path = c.path;
        spec.mode = "ro";
        spec.template_ = qualify_input_placeholders(c.content);
        keys.push_back(std::move(spec));
    }
}

// The network's own name wins over the one in its `create_network` part. An empty result means no
// name is known, and the Docker options then list no network.
std::string network_name_of(const std::optional<api::ApiNetwork>& network) {
    if (!network) return {};
    if (!network->name.empty()) return network->name;
    if (network->create_network) return network->create_network->name;
    return {};
}

// `name` is the result of `network_name_of`, passed in so that this section and the Docker options
// agree on it.
std::optional<playbook::NetworkProvisioning> convert_network(const std::optional<api::ApiNetwork>& network,
                                                             const std::string& name) {
    if (!network) return std::nullopt;
    playbook::NetworkProvisioning out;
    out.join = network->join;
    out.network_name = name;
    out.network_driver = network->driver;
    // The network's own driver comes first and the one in `create_network` only fills a gap. This
    // fills `network_driver`; the primary network below is always given "bridge".
    if (!out.network_driver && network->create_network) out.network_driver = network->create_network->driver;
    out.primary = playbook::NetworkPrimary{
        .name = name, .create_if_missing = true, .auto_remove = false, .driver = "bridge", .attachable = true};
    out.creates_network = true;
    out.attachable = true;
    return out;
}

// A bind of a config file's path is dropped: the config file is written as
// a key file instead.
bool binds_config_file(std::string_view volume, const std::vector<api::ApiConfigFile>& configs) {
    std::size_t first = volume.find(':');
    if (first == std::string_view::npos) return false;
    std::string_view target = volume.substr(first + 1);
    target = target.substr(0, target.find(':'));
    for (const api::ApiConfigFile& c : configs)
        if (c.path == target) return true;
    return false;
}

// Starts from the fallbacks, then lets the template's own Docker options override them. It needs
// `network` and `config_files` still intact in the source, and moves the volumes and labels out of
// it.
std::optional<playbook::DockerOptions> convert_docker_options(api::ApiTemplate& t, const std::string& network_name) {
    playbook::DockerOptions out;
    out.restart_policy = "unless-stopped";
    if (!network_name.empty()) out.networks = {network_name};
    // Lowest to highest, the mode comes from the network, the template and the Docker options.
    // With "bridge" on the network and "host" on the template the result is "host", unless the
    // Docker options name a mode themselves.
    out.network_mode = t.network_mode ? t.network_mode : (t.network ? t.network->mode : std::nullopt);
    if (t.docker_options) {
        api::ApiDockerOptions& o = *t.docker_options;
        if (o.network_mode) out.network_mode = o.network_mode;
        if (o.restart_policy) out.restart_policy = *o.restart_policy;
        // Kept volumes are moved one at a time, in their original order.
        for (std::string& v : o.volumes)
            if (!binds_config_file(v, t.config_files)) out.volumes.push_back(std::move(v));
        out.labels = std::move(o.labels);
    }
    // A restart policy alone makes no section.
    if (!out.network_mode && out.volumes.empty() && out.networks.empty() && out.labels.empty()) return std::nullopt;
    return out;
}

// The legacy readers take plain JSON lists; the boxes are emptied into one.
std::vector<nlohmann::json> unboxed(std::vector<api::JsonBox>& values) {
    std::vector<nlohmann::json> out;
    out.reserve(values.size());
    for (api::JsonBox& v : values) out.push_back(std::move(v.get()));
    return out;
}

// The values are read through a const reference and stay usable in the source.
std::vector<playbook::ActionSpec> convert_actions(const std::vector<api::JsonBox>& values) {
    std::vector<playbook::ActionSpec> out;
    for (const api::JsonBox& v : values) {
        try {
            // Only `kl::Error` drops the action; any other exception leaves the function and ends
            // the whole conversion.
            out.push_back(playbook::ActionSpec::from_json_value(v.get()));
        } catch (const kl::Error&) {
            // An action the older family cannot read is not one it can run:
            // it is left out, as the server's other free-form lists are.
        }
    }
    return out;
}

std::optional<std::vector<playbook::ComponentSpec>> convert_components(
    std::optional<std::vector<api::JsonBox>>& values) {
    if (!values) return std::nullopt;
    std::vector<playbook::ComponentSpec> out;
    // An entry the parser gives nothing for is left out without a message.
    for (api::JsonBox& v : *values)
        if (auto c = playbook::parse_component_spec_json(std::move(v.get()))) out.push_back(std::move(*c));
    // A list that is empty, or whose entries were all left out, gives the same result as no list
    // at all.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

// Takes its input by value and empties it, so a caller passes ownership with a move.
playbook::InputSpec convert_api_input(api::ApiInputSpec source) {
    playbook::InputSpec out;
    out.name = std::move(source.name);
    out.type = std::move(source.type);
    out.description = std::move(source.description);
    if (source.default_) out.default_ = records::json_to_yaml(source.default_->get());
    out.validation = std::move(source.validation);
    out.depends_on = std::move(source.depends_on);
    std::optional<std::uint64_t> length;
    // When `generate` carries a spec, that spec alone decides the length and `generate_options` is
    // not looked at, even if both are present.
    if (source.generate.spec)
        length = source.generate.spec->length.value;
    else if (source.generate_options)
        length = source.generate_options->length.value;
    // Without a length the input gets no generator. With one, the charset is always
    // "alphanumeric", whatever the source asked for.
    if (length)
        out.generate = playbook::GenerateField{
            playbook::GenerateOptionsRaw{.length = *length, .charset = "alphanumeric", .type = std::nullopt}};
    return out;
}

// The statement order matters: steps that copy or inspect a part of `source` stand before the step
// that moves it.
playbook::Template convert_api_template(api::ApiTemplate source) {
    // A copy, with empty fields when the template has no identity, so the fallbacks below need no
    // test for its presence.
    const api::ApiIdentity identity = source.identity.value_or(api::ApiIdentity{});
    const std::string species = species_of(source, identity);

    playbook::Template out;
    out.taxonomy.kingdom = first_non_empty({&source.metadata.type, &identity.archetype});
    // The category is preferred, then the identity's family, then its archetype. "database" is the
    // last resort, so the family is never empty.
    out.taxonomy.family = first_non_empty({&source.metadata.category, &identity.family, &identity.archetype});
    if (out.taxonomy.family.empty()) out.taxonomy.family = "database";
    out.taxonomy.species = species;
    // The random suffix tells two conversions of the same template apart, for example
    // "redis_1a2b3c4d" for the species "redis". The container name further down is the bare
    // species and does not vary.
    out.taxonomy.specimen = fmt::format("{}_{}", species, specimen_suffix());

    api::ApiInputs& inputs = source.inputs;
    // Three empty lists leave `inputs` unset, which stays distinct from a section that holds no
    // entries.
    if (!inputs.required.empty() || !inputs.optional.empty() || !inputs.advanced.empty()) {
        playbook::TemplateInputs converted;
        for (auto& i : inputs.required) converted.required.push_back(convert_api_input(std::move(i)));
        for (auto& i : inputs.optional) converted.optional.push_back(convert_api_input(std::move(i)));
        for (auto& i : inputs.advanced) converted.advanced.push_back(convert_api_input(std::move(i)));
        out.inputs = std::move(converted);
    }

    out.defaults.image = std::move(source.image.ref);
    out.defaults.container_name = species;
    out.defaults.ports = convert_ports(source.ports);
    out.defaults.volumes = convert_volumes(source.volumes);
    out.defaults.healthcheck = convert_healthcheck(source.healthcheck);

    out.key_files = convert_key_files(source.key_files);
    // Worked out once and handed to both network steps below.
    const std::string network_name = network_name_of(source.network);
    out.network_provisioning = convert_network(source.network, network_name);
    out.docker = convert_docker_options(source, network_name);
    // Has to follow `convert_key_files`, whose result tells which paths are already taken. The
    // Docker options have by now dropped the binds of these same paths.
    append_config_files(source.config_files, out.key_files);

    // The version is copied here because the original, dots included, is moved into the template
    // two steps later. Species "redis" with version "7.2.1" gives the id "tpl_redis_v7_2_1".
    std::string version_part = source.version;
    for (char& c : version_part)
        if (c == '.') c = '_';
    out.template_.id = fmt::format("tpl_{}_v{}", species, version_part);
    out.template_.version = std::move(source.version);

    out.pre_deploy = playbook::read_pre_deploy_json(unboxed(source.pre_deploy));
    out.post_deploy = playbook::read_post_deploy_json(unboxed(source.post_deploy));
    out.actions = convert_actions(source.actions);
    out.components = convert_components(source.components);
    out.rules = playbook::read_rules_json(unboxed(source.rules));

    // Receives the whole template and may change it, so it stays last, once the actions and the
    // other sections are in place.
    migrate_legacy_actions(out);
    return out;
}

}  // namespace kl::templates
