// The one launch of a container: a launch record read into its create
// request, and the create, connections and start every caller goes through,
// with the clean-up of a failed launch in this one place.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/api.hpp"
#include "docker/create_document.hpp"
#include "docker/cli.hpp"
#include "docker/cli_client_config.hpp"
#include "docker/common.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {

namespace {

enum class Step { create, start, connect };

// A step's failure as a whole launch words it. Without a StepRefusal Docker
// was not asked (or the request never reached it): the step's context goes
// over the cause, which keeps its payload (a time limit reached stays one).
// A refusal reads as the launch operators know from the command line, with
// docker's own text, whichever back-end acted.
[[noreturn]] void throw_as_whole_launch(Error& e, Step step, const std::string& name, const std::string& network) {
    const auto* refusal = e.payload<StepRefusal>();
    if (step == Step::connect) {
        const std::string context = fmt::format("Failed to connect {} to network {}", name, network);
        if (!refusal) throw std::move(e).context(context);
        throw Error(fmt::format("docker network connect {} {} failed: {}", network, name, trim(refusal->message)))
            .context(context);
    }
    if (!refusal) throw std::move(e).context(step == Step::create ? "Failed to create container" : "Failed to start container");
    throw Error(fmt::format("docker run failed: {}", refusal->message));
}

[[noreturn]] void fail_step(Error& e, LaunchTexts texts, Step step, const std::string& name,
                            const std::string& network = {}) {
    if (texts == LaunchTexts::steps) throw std::move(e);
    if (texts == LaunchTexts::docker_alone && step != Step::connect) {
        if (const auto* refusal = e.payload<StepRefusal>()) throw Error(refusal->message);
        throw std::move(e);
    }
    throw_as_whole_launch(e, step, name, network);
}

std::string mount_text(const VolumeMount& v) {
    // Without a source the mount is an anonymous volume, which the command
    // line writes as the target alone.
    if (v.source.empty()) return v.read_only ? v.target + ":ro" : v.target;
    return v.source + ":" + v.target + (v.read_only ? ":ro" : "");
}

// A recreation's request: the meant document, the network it is created
// on and each further one with its endpoint settings.
void carry_document(const ContainerLaunchConfig& c, ContainerCreate& r) {
    const nlohmann::json meant = meant_document(c);
    r.document = meant.dump();
    r.image_config = c.image_config;
    r.networks.clear();
    r.network_aliases.clear();
    r.first_network_unnamed = false;
    r.network_mode.reset();
    const std::string main = meant.value("Main", std::string());
    const auto& endpoints = meant.at("Endpoints");
    if (is_network_mode(main) || !endpoints.contains(main)) {
        r.network_mode = meant.at("HostConfig").value("NetworkMode", main);
        return;
    }
    r.networks.push_back(main);
    for (auto& [network, endpoint] : document_further_endpoints(meant)) {
        r.networks.push_back(network);
        r.endpoints[network] = std::move(endpoint);
    }
}

}  // namespace

std::optional<std::string> mount_source_refusal(const std::string& source) {
    if (source.empty()) return std::nullopt;
    const std::string shown = kl::terminal_safe(source);
    if (source.front() == '/') {
        if (source.find(':') != std::string::npos)
            return fmt::format("the host path `{}` holds \":\", which a mount cannot carry", shown);
        return std::nullopt;
    }
    // Docker's volume names: a letter or digit, then one or more of
    // letters, digits, "_", "." and "-".
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const bool volume_name = source.size() >= 2 && name_char(source.front()) &&
                             std::all_of(source.begin() + 1, source.end(), [&](char c) {
                                 return name_char(c) || c == '_' || c == '.' || c == '-';
                             });
    if (volume_name) return std::nullopt;
    return fmt::format("the mount source `{}` is neither an absolute host path nor a volume name", shown);
}

std::optional<std::string> mount_target_refusal(const std::string& target) {
    const std::string shown = kl::terminal_safe(target);
    if (target.empty() || target.front() != '/')
        return fmt::format("the mount point `{}` is not an absolute path", shown);
    if (target.find(':') != std::string::npos)
        return fmt::format("the mount point `{}` holds \":\", which a mount cannot carry", shown);
    return std::nullopt;
}

void require_carried_mounts(const std::vector<VolumeMount>& volumes) {
    for (const auto& v : volumes) {
        if (auto refusal = mount_source_refusal(v.source)) throw Error(std::move(*refusal));
        if (auto refusal = mount_target_refusal(v.target)) throw Error(std::move(*refusal));
    }
}

KeyValueList request_environment(const ContainerCreate& request) {
    if (!request.env_list.empty()) return request.env_list;
    KeyValueList env;
    if (request.env_order.empty()) return KeyValueList(request.env.begin(), request.env.end());
    for (const auto& name : request.env_order)
        if (auto it = request.env.find(name); it != request.env.end()) env.emplace_back(name, it->second);
    return env;
}

ContainerCreate create_request(const ContainerLaunchConfig& c) {
    ContainerCreate r;
    r.name = c.name;
    r.image = c.image;
    for (const auto& [k, v] : c.env)
        if (r.env.insert_or_assign(k, v).second) r.env_order.push_back(k);
    r.env_list = c.env;
    for (const auto& [k, v] : c.labels) r.labels[k] = v;
    for (const auto& v : c.volumes) r.volumes.push_back(mount_text(v));
    for (const auto& p : c.ports)
        if (auto text = cli::port_text(p); std::find(r.ports.begin(), r.ports.end(), text) == r.ports.end())
            r.ports.push_back(std::move(text));
    r.restart_policy = c.restart_policy;
    r.cap_add = c.cap_add;
    if (c.healthcheck) r.health_flags = cli::health_args(*c.healthcheck);
    r.command = c.command;
    r.memory_limit = c.memory_limit;
    r.nano_cpus = c.nano_cpus;

    if (c.network && is_network_mode(*c.network)) r.network_mode = *c.network;
    // Further networks need the first one named: without one the container
    // starts on the engine's default network, as it would unnamed.
    if (c.network || !c.extra_networks.empty()) r.networks.push_back(c.network.value_or("bridge"));
    r.first_network_unnamed = !c.network && !c.extra_networks.empty();
    if (c.network && takes_aliases(*c.network) && !c.network_aliases.empty())
        r.network_aliases[*c.network] = c.network_aliases;
    for (const auto& network : c.extra_networks) {
        r.networks.push_back(network);
        if (!c.network_aliases.empty() && takes_aliases(network)) r.network_aliases[network] = {c.network_aliases.front()};
    }
    if (c.document) carry_document(c, r);
    return r;
}

void Runtime::start_created(const std::string&, const std::string& name) { start_container(name); }

void Runtime::connect_created_endpoint(const std::string& network, const std::string& id, const std::string& name,
                                       const std::string& endpoint) {
    std::vector<std::string> aliases;
    const auto e = nlohmann::json::parse(endpoint, nullptr, false);
    if (e.is_object() && e.contains("Aliases") && e["Aliases"].is_array())
        for (const auto& alias : e["Aliases"])
            if (alias.is_string()) aliases.push_back(alias.get<std::string>());
    connect_created(network, id, name, aliases);
}

void Runtime::connect_created(const std::string& network, const std::string&, const std::string& name,
                              const std::vector<std::string>& aliases) {
    connect_network(network, name, aliases);
}

void Runtime::check_launch_environment(const std::map<std::string, std::string>& env) {
    check_environment(env);
    if (backend() == Backend::command_line) cli::environment_handover(KeyValueList(env.begin(), env.end()));
}

void Runtime::check_launch_environment(const KeyValueList& env) {
    // Every place of a name given twice: the command line hands each over.
    check_environment(env);
    if (backend() == Backend::command_line) cli::environment_handover(env);
}

std::string Runtime::launch(const ContainerCreate& request, LaunchTexts texts) {
    // A whole launch tells its steps in the back-end's own words: the
    // engine names the container it created by its id, the command line by
    // its name.
    const bool told = texts == LaunchTexts::whole;
    const bool engine = told && backend() == Backend::engine_api;
    std::string id;
    try {
        id = create_container(request);
    } catch (Error& e) {
        fail_step(e, texts, Step::create, request.name);
    }
    if (told) log_for(engine ? kApiTarget : kCliTarget).info("Container created: {}", engine ? id : request.name);
    if (!request.host_mode()) {
        for (std::size_t i = 1; i < request.networks.size(); ++i) {
            const auto& network = request.networks[i];
            const auto aliases = request.network_aliases.find(network);
            if (told && !engine) log_for(kCliTarget).info("Attaching {} to network {}", request.name, network);
            try {
                if (auto endpoint = request.endpoints.find(network); endpoint != request.endpoints.end())
                    connect_created_endpoint(network, id, request.name, endpoint->second);
                else
                    connect_created(network, id, request.name,
                                    aliases == request.network_aliases.end() ? std::vector<std::string>{}
                                                                              : aliases->second);
            } catch (Error& e) {
                remove_failed_launch(id, request.name);
                fail_step(e, texts, Step::connect, request.name, network);
            }
            if (engine) log_for(kApiTarget).info("Attached {} to network {}", request.name, network);
        }
    }
    try {
        start_created(id, request.name);
    } catch (Error& e) {
        remove_failed_launch(id, request.name);
        // Docker lets a created container join a network that does not
        // exist and refuses only its start: a whole launch names the network.
        if (texts != LaunchTexts::steps && !request.host_mode())
            for (std::size_t i = 1; i < request.networks.size(); ++i)
                if (network_presence(request.networks[i]) == Presence::absent)
                    throw Error(fmt::format("network {} not found", request.networks[i]))
                        .context(fmt::format("Failed to connect {} to network {}", request.name, request.networks[i]));
        fail_step(e, texts, Step::start, request.name);
    }
    return id;
}

namespace {

enum class ImagePull { always, when_absent };

// The record's ports, each with its four fields, for the debug log.
std::string ports_rendering(const std::vector<PortMapping>& ports) {
    std::string out = "[";
    for (const auto& p : ports)
        out += fmt::format("{}PortMapping {{ host_port: {}, container_port: {}, protocol: \"{}\", bind: {} }}",
                           out.size() > 1 ? ", " : "", p.host_port, p.container_port, p.protocol,
                           p.bind ? fmt::format("Some(\"{}\")", *p.bind) : "None");
    return out + "]";
}

// A port's host address is read alike on both back-ends: the command line
// refuses what is no IP address (empty is every address), and the engine
// would publish on every address instead.
void require_port_addresses(const ContainerLaunchConfig& config) {
    for (const auto& p : config.ports)
        if (p.bind && !p.bind->empty()) require_ip_literal(*p.bind);
}

// The creation request of a record, refused before anything runs so that a
// record that cannot be launched changes nothing: a port on what is no IP
// address, a health check Docker has no flag for, an environment Docker
// cannot be handed, durations the engine's request cannot hold.
ContainerCreate checked_request(Runtime& runtime, const ContainerLaunchConfig& config) {
    require_name(config.name, "container name");
    require_name(config.image, "image");
    require_port_addresses(config);
    require_carried_mounts(config.volumes);
    ContainerCreate request = create_request(config);
    runtime.check_launch_environment(request_environment(request));
    // What the command line cannot carry is named before anything changes.
    if (runtime.backend() == Backend::command_line && request.document) {
        (void)cli::create_args(request);
        for (const auto& [network, endpoint] : request.endpoints) (void)endpoint_connect_args(network, endpoint);
        // Which form docker gives a MAC address in depends on the API it
        // speaks: asked only when there is one to give.
        const auto meant = nlohmann::json::parse(*request.document);
        if (meant.contains("Config") && meant["Config"].contains("MacAddress"))
            if (const auto versions = runtime.docker_api_versions())
                require_mac_address_carried(meant, versions->spoken, versions->own);
    }
    if (runtime.backend() == Backend::engine_api) request.engine_body = api::launch_create_body(config);
    return request;
}

// The launch of a record, returning the container's id.
std::string launch_record(Runtime& runtime, const ContainerLaunchConfig& config, ImagePull pull,
                          LaunchTexts texts = LaunchTexts::whole) {
    ContainerCreate request = checked_request(runtime, config);
    const bool engine = runtime.backend() == Backend::engine_api;
    // An image whose configuration a recreation has just read is there.
    const bool known = pull == ImagePull::when_absent && config.image_config;
    if (texts == LaunchTexts::docker_alone) {
        // Only an image Docker does not hold is pulled, and nothing is
        // logged: the change tells its own steps, and a failed pull leaves
        // it to the create to say what is missing.
        if (!known && runtime.image_presence(config.image) == Presence::absent) {
            try {
                runtime.pull_for_launch(config.image, [](const std::string&) {});
            } catch (const Error& e) {
                if (!engine && !is_no_answer(e)) throw;
            }
        }
        return runtime.launch(request, texts);
    }

    auto& log = log_for(engine ? kApiTarget : kCliTarget);
    // An image whose presence Docker cannot tell is not pulled: the create
    // says what is wrong.
    if (pull == ImagePull::always || (!known && runtime.image_presence(config.image) == Presence::absent)) {
        log.info("Pulling image: {}", config.image);
        try {
            // The image may be present locally: a missing one shows as a failed create.
            runtime.pull_for_launch(config.image,
                                    [&](const std::string& warning) { log.warn("Image pull warning: {}", warning); });
        } catch (Error& e) {
            // A docker that cannot be started cannot run the container
            // either: the launch stops here. The engine's failures, and a
            // pull that ran out of time, leave it to the create.
            if (!engine && !is_no_answer(e)) throw std::move(e).context("Failed to pull image");
            log.warn("Image pull warning: {}", e.message());
        }
    }
    if (config.network && !is_network_mode(*config.network) && !takes_aliases(*config.network) &&
        !config.network_aliases.empty())
        log.warn("Network {} takes no aliases; {} starts without them", *config.network, config.name);
    if (engine) {
        // The body is read back only for a log that shows it.
        if (log.should_log(spdlog::level::debug)) {
            log.debug("Container config ports: {}", ports_rendering(config.ports));
            const auto body = nlohmann::json::parse(*request.engine_body);
            log.debug("Port bindings: {}", body["HostConfig"].value("PortBindings", nlohmann::json::object()).dump());
            log.debug("Exposed ports: {}", body.value("ExposedPorts", nlohmann::json::object()).dump());
        }
    } else {
        // The arguments name the environment's variables, never their values.
        log.info("Running: docker {}", joined_args(cli::create_args(request)));
    }

    std::string id = runtime.launch(request, LaunchTexts::whole);
    // The engine tells of its start step; the command line's launch is told
    // by its run and its attachments alone.
    if (engine) log.info("Container started: {}", config.name);
    return id;
}

}  // namespace

// A runtime that can tell only a pull's outcome warns of its refusal alone.
void Runtime::pull_for_launch(const std::string& reference, const std::function<void(const std::string&)>& warn) {
    if (auto refused = pull(reference)) warn(*refused);
}

std::string Runtime::launch(const ContainerLaunchConfig& config) {
    launch_record(*this, config, ImagePull::always);
    return config.name;
}

std::string Runtime::launch_held_image(const ContainerLaunchConfig& config, LaunchTexts texts) {
    return launch_record(*this, config, ImagePull::when_absent, texts);
}

void Runtime::check_launch(const ContainerLaunchConfig& config) {
    (void)checked_request(*this, config);
    // The client configuration the create is handed is made now, while
    // nothing has changed: what keeps it from being made stops the change.
    if (backend() == Backend::command_line) cli::prepare_configuration_for_creation();
}

void Runtime::check_create(const ContainerCreate& request) {
    require_name(request.name, "container name");
    require_name(request.image, "image");
    // The command line would refuse such an address itself, but only once
    // asked, and the engine would publish on every address.
    for (const auto& port : request.ports) require_port_address(port);
    if (backend() == Backend::engine_api) (void)api::container_create_body(request);
}

}  // namespace kl::docker
