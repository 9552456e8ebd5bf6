// The command-line form of the deploy's container and network operations:
// one docker run each, its arguments exactly as operators know them from the
// dry-run text, environment values excepted (docker is handed only their
// names).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/cli_client_config.hpp"
#include "docker/create_document.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"
#include "core/json_text.hpp"

namespace kl::docker::cli {

namespace {

const char* const kSubnetTemplate = "{{range .IPAM.Config}}{{.Subnet}} {{end}}";

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    const char* ws = " \t\r\n\f\v";
    while ((pos = text.find_first_not_of(ws, pos)) != std::string::npos) {
        auto end = text.find_first_of(ws, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Docker's refusal of a launch step: `text`, carrying what Docker said.
Error step_refusal(std::string text, const kl::ProcessResult& r) {
    return Error::with_payload(std::move(text), StepRefusal{0, decode_utf8(r.err)});
}

template <class... A>
void append(std::vector<std::string>& to, A&&... args) {
    (to.emplace_back(std::forward<A>(args)), ...);
}

}  // namespace

std::string exit_text(const kl::ProcessResult& r) {
    if (r.signal != 0 || r.exit_code < 0) return "exit None";
    return fmt::format("exit Some({})", r.exit_code);
}

namespace {

// Wide on purpose: a name here loses only the line breaks and the length
// an env-file line cannot carry.
bool docker_reads(std::string_view name) {
    static constexpr std::string_view prefixes[] = {
        "docker_", "buildkit_", "buildx_", "compose_", "notary_", "otel_",  // the client and its plugins
        "ld_", "glibc_", "malloc_", "gconv_",                                // the loader and the C library
        "go",                                                                // the runtime (GODEBUG, GOMAXPROCS...)
        "xdg_", "ssl_", "lc_", "bash_", "kestrolane_"};
    static constexpr std::string_view names[] = {
        "path", "home", "user", "logname", "shell", "pwd", "tmpdir", "term", "tz", "tzdir", "lang", "language",
        "locpath", "nlspath", "hostaliases", "localdomain", "res_options", "no_color", "http_proxy", "https_proxy",
        "no_proxy", "all_proxy", "ftp_proxy", "request_method", "env", "ifs", "ps4", "cdpath", "shellopts",
        "bashopts", "posixly_correct",
        // what a shell in front of docker sets or changes for itself
        "_", "oldpwd", "ppid", "optind", "optarg", "opterr", "random", "srandom", "seconds", "lineno", "uid", "euid",
        "groups", "hostname", "hosttype", "ostype", "machtype", "shlvl", "histcmd", "histfile", "histsize",
        "histfilesize", "dirstack", "pipestatus", "funcname", "epochseconds", "epochrealtime", "bashpid", "mail",
        "mailcheck", "mailpath", "ps1", "ps2", "ps3", "comp_wordbreaks"};
    const std::string lower = kl::ascii_lower(name);
    for (std::string_view prefix : prefixes)
        if (lower.starts_with(prefix)) return true;
    for (std::string_view known : names)
        if (lower == known) return true;
    return false;
}

// A shell drops from the environment it passes on every variable whose
// name is not one of its own identifiers.
bool is_shell_identifier(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

bool passed_by_name(std::string_view name) { return is_shell_identifier(name) && !docker_reads(name); }

namespace {

// Which variables of `env` are env-file lines and which go by name, each in
// `env`'s order (environment_handover). Docker puts the file's lines first,
// in the file's order, and the "-e" names after them in an order of its own
// (two names come out in either order from one run to the next), so every
// variable a line can carry is a line; only a value no line holds goes by
// name.
struct EnvironmentSplit {
    KeyValueList lines;
    KeyValueList by_name;
};

// Docker's own environment holds one value per name, and its "-e" names
// are read into a map: a name given twice reaches the container at each of
// its places only as env-file lines. One of its values that no line holds
// could only travel on docker's argument list, where every process on the
// host reads it, so such an environment is refused, naming the variable.
void refuse_repeated_names_by_name(const KeyValueList& env, const KeyValueList& by_name) {
    for (const auto& entry : by_name) {
        const std::string& name = entry.first;
        const auto places = std::count_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (places > 1)
            throw Error(fmt::format("environment variable `{}` is given {} times and a value of it holds what an "
                                    "env-file line cannot carry: the docker command line can hand it over only once, "
                                    "by name",
                                    kl::terminal_safe(name), places));
    }
}

EnvironmentSplit split_environment(const KeyValueList& env) {
    EnvironmentSplit split;
    for (const auto& kv : env) {
        const bool line = !passed_by_name(kv.first) || !env_file_line_refusal(kv.first, kv.second);
        (line ? split.lines : split.by_name).push_back(kv);
    }
    refuse_repeated_names_by_name(env, split.by_name);
    return split;
}

}  // namespace

EnvironmentHandover environment_handover(const KeyValueList& env) {
    check_environment(env);
    EnvironmentHandover handover;
    EnvironmentSplit split = split_environment(env);
    handover.by_name.insert(split.by_name.begin(), split.by_name.end());
    if (!split.lines.empty())
        handover.stdin_text = with_context(
            "a variable docker reads itself, or whose name a shell drops, reaches docker as an env-file line",
            [&] { return env_file_text(split.lines); });
    return handover;
}

std::vector<std::string> create_args(const ContainerCreate& c) {
    std::vector<std::string> a = {"create", "--name", c.name};
    if (c.document) {
        // A recreation: every member of the document as its flag, the
        // environment as for any launch.
        const EnvironmentSplit env = split_environment(request_environment(c));
        for (const auto& [name, value] : env.by_name) append(a, "-e", name);
        if (!env.lines.empty()) append(a, "--env-file", "/dev/stdin");
        const auto image = c.image_config ? nlohmann::json::parse(*c.image_config, nullptr, false) : nlohmann::json();
        const auto rest = document_create_args(nlohmann::json::parse(*c.document), image.is_object() ? &image : nullptr);
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    if (c.restart_policy) append(a, "--restart", *c.restart_policy);
    if (c.network_mode) append(a, "--network", *c.network_mode);
    const bool on_first_network = !c.network_mode && !c.networks.empty();
    if (on_first_network && !c.first_network_unnamed) {
        append(a, "--network", c.networks.front());
        if (c.ip) append(a, "--ip", *c.ip);
        if (auto it = c.network_aliases.find(c.networks.front()); it != c.network_aliases.end())
            for (const auto& alias : it->second) append(a, "--network-alias", alias);
    }
    for (const auto& d : c.dns) append(a, "--dns", d);
    const EnvironmentSplit env = split_environment(request_environment(c));
    for (const auto& [name, value] : env.by_name) append(a, "-e", name);
    if (!env.lines.empty()) append(a, "--env-file", "/dev/stdin");
    for (const auto& [k, v] : c.labels) append(a, "--label", k + "=" + v);
    for (const auto& v : c.volumes) append(a, "-v", v);
    for (const auto& t : c.tmpfs) append(a, "--tmpfs", t);
    if (c.entrypoint && !c.entrypoint->empty()) append(a, "--entrypoint", c.entrypoint->front());
    if (c.user) append(a, "--user", *c.user);
    for (const auto& cap : c.cap_add) append(a, "--cap-add", cap);
    a.insert(a.end(), c.health_flags.begin(), c.health_flags.end());
    if (!c.host_mode())
        for (const auto& p : c.ports) append(a, "-p", p);
    a.push_back(c.image);
    if (c.entrypoint && c.entrypoint->size() > 1) a.insert(a.end(), c.entrypoint->begin() + 1, c.entrypoint->end());
    if (c.command) a.insert(a.end(), c.command->begin(), c.command->end());
    return a;
}

std::string create_container(const ContainerCreate& c) {
    require_name(c.name, "container name");
    require_name(c.image, "image");
    // Refused before anything runs: an environment docker cannot be handed.
    const EnvironmentHandover env = environment_handover(request_environment(c));
    const auto args = create_args(c);
    std::map<std::string, std::string> docker_env = env.by_name;
    const auto configuration = configuration_for_creation();
    if (configuration->dir()) docker_env["DOCKER_CONFIG"] = configuration->dir()->string();
    auto r = invoking("failed to invoke docker — is the daemon running?", "docker create failed",
                      [&] { return run_docker(args, CallLimits::change, env.stdin_text, docker_env); });
    if (!r.success())
        throw step_refusal(fmt::format("docker create failed ({}): {}", exit_text(r), trim(decode_utf8(r.err))), r);
    std::string id = trim(decode_utf8(r.out));
    if (id.empty()) throw Error("docker create succeeded but returned an empty container id");
    return id;
}

void start_container(const std::string& id, const std::string& name) { start_container(id, name, id); }

void start_container(const std::string& id, const std::string& name, const std::string& asked_as) {
    require_name(id, "container name");
    auto r = invoking(fmt::format("failed to invoke docker for `start {}`", name),
                      fmt::format("docker start `{}` failed", name),
                      [&] { return run_docker({"start", id}, CallLimits::change); });
    if (!r.success()) {
        // Docker was asked by the id it resolved to; its closing line names
        // the container as the caller asked for it.
        const std::string asked_by_id = "Error: failed to start containers: " + id + "\n";
        if (asked_as != id && r.err.size() >= asked_by_id.size() &&
            r.err.compare(r.err.size() - asked_by_id.size(), asked_by_id.size(), asked_by_id) == 0)
            r.err = r.err.substr(0, r.err.size() - asked_by_id.size()) + "Error: failed to start containers: " +
                    asked_as + "\n";
        throw step_refusal(fmt::format("docker start `{}` failed ({}): {}", name, exit_text(r), trim(decode_utf8(r.err))),
                           r);
    }
}

// Runs `docker network connect` with `args` (the flags so far) for container
// `id`, shown to the operator as `name`.
static void run_network_connect(std::vector<std::string> args, const std::string& network, const std::string& id,
                         const std::string& name) {
    append(args, network, id);
    auto r = invoking(fmt::format("failed to invoke docker for `network connect {}` on `{}`", network, name),
                      fmt::format("docker network connect `{}` on `{}` failed", network, name),
                      [&] { return run_docker(args, CallLimits::change); });
    if (!r.success())
        throw step_refusal(fmt::format("docker network connect `{}` on `{}` failed ({}): {}", network, name,
                                       exit_text(r), trim(decode_utf8(r.err))),
                           r);
}

void connect_network(const std::string& network, const std::string& id, const std::string& name,
                     const std::vector<std::string>& aliases) {
    require_name(network, "network name");
    require_name(id, "container name");
    std::vector<std::string> args = {"network", "connect"};
    for (const auto& alias : aliases) append(args, "--alias", alias);
    run_network_connect(std::move(args), network, id, name);
}

void connect_endpoint(const std::string& network, const std::string& id, const std::string& name,
                      const std::string& endpoint) {
    require_name(network, "network name");
    require_name(id, "container name");
    std::vector<std::string> args = {"network", "connect"};
    const auto flags = endpoint_connect_args(network, endpoint);
    args.insert(args.end(), flags.begin(), flags.end());
    run_network_connect(std::move(args), network, id, name);
}

void force_remove(const std::string& name) {
    if (!is_probe_name(name)) return;
    try {
        run_docker({"rm", "-f", name}, CallLimits::change);
    } catch (const Error&) {
        // Its outcome is ignored by design: the create that follows reports
        // a name that is still taken.
    }
}

std::optional<NetworkRefusal> create_network(const std::string& name, const std::optional<std::string>& subnet) {
    require_name(name, "network name");
    std::vector<std::string> args = {"network", "create"};
    if (subnet) append(args, "--subnet", *subnet);
    args.push_back(name);
    auto r = invoking(fmt::format("failed to invoke docker for `network create {}`", name),
                      fmt::format("docker network create `{}` failed", name),
                      [&] { return run_docker(args, CallLimits::change); });
    if (r.success()) return std::nullopt;
    return NetworkRefusal{exit_text(r), trim(decode_utf8(r.err))};
}

std::optional<NetworkRefusal> create_network_with_driver(const std::string& name,
                                                         const std::optional<std::string>& driver, bool attachable) {
    require_name(name, "network name");
    std::vector<std::string> args = {"network", "create"};
    if (driver) append(args, "--driver", *driver);
    if (attachable) args.push_back("--attachable");
    args.push_back(name);
    auto r = invoking(fmt::format("failed to invoke docker for `network create {}`", name),
                      fmt::format("docker network create `{}` failed", name),
                      [&] { return run_docker(args, CallLimits::change); });
    if (r.success()) return std::nullopt;
    return NetworkRefusal{exit_text(r), trim(decode_utf8(r.err))};
}

std::vector<std::string> network_ids() {
    try {
        return words(decode_utf8(run_docker({"network", "ls", "-q"}, CallLimits::query).out));
    } catch (const Error&) {
        return {};  // an inventory that cannot be taken is an empty one
    }
}

SubnetListing network_subnets(const std::vector<std::string>& networks) {
    SubnetListing listing;
    std::vector<std::string> args = {"network", "inspect", "-f", kSubnetTemplate};
    for (const auto& n : networks)
        if (is_probe_name(n)) args.push_back(n);
    if (args.size() == 4) return listing;
    try {
        auto r = run_docker(args, CallLimits::query);
        listing.complete = r.success();
        listing.subnets = words(decode_utf8(r.out));
    } catch (const Error&) {
        // Not started, or no answer in time: nothing is known.
    }
    return listing;
}

std::optional<ContainerOwner> parse_owner_line(std::string_view output) {
    const std::string text = trim(output);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t bar = text.find('|', start);
        parts.push_back(std::string_view(text).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // Without an id there is nothing to act on: removing or renaming "" would
    // address no container, or the wrong one.
    if (parts.size() < 2 || parts[0].empty()) return std::nullopt;
    ContainerOwner owner;
    owner.id = std::string(parts[0]);
    owner.running = parts[1] == "true";
    if (parts.size() > 2) {
        // A label value may itself hold "|": the rest of the line is the label.
        std::string uid = trim(std::string_view(text).substr(parts[2].data() - text.data()));
        if (!uid.empty() && uid != "<no value>") owner.uid = std::move(uid);
    }
    return owner;
}

std::optional<ContainerOwner> container_owner(const std::string& name) {
    if (!is_probe_name(name)) return std::nullopt;
    auto r = run_docker({"inspect", "-f", std::string(kOwnerTemplate), name}, CallLimits::query);
    if (!r.success()) {
        // A container that is gone is an answer; any other failure is
        // Docker's refusal, in its own words.
        const std::string err = trim(decode_utf8(r.err));
        if (err.find("No such") != std::string::npos) return std::nullopt;
        throw step_refusal(fmt::format("docker inspect failed ({}): {}", exit_text(r), err), r);
    }
    return parse_owner_line(decode_utf8(r.out));
}

namespace {

std::optional<std::string> change_refusal(const kl::ProcessResult& r) {
    if (r.success()) return std::nullopt;
    return trim(decode_utf8(r.err));
}

}  // namespace

std::optional<std::string> rename_container(const std::string& name, const std::string& new_name) {
    return rename_container(name, new_name, name);
}

std::optional<std::string> rename_container(const std::string& id, const std::string& new_name,
                                            const std::string& asked_as) {
    require_name(id, "container name");
    require_name(new_name, "container name");
    auto refusal = change_refusal(run_docker({"rename", id, new_name}, CallLimits::change));
    // Docker was asked by the id it resolved to; its closing line names the
    // container as the caller asked for it.
    const std::string asked_by_id = "Error: failed to rename container named " + id;
    if (refusal && asked_as != id && refusal->size() >= asked_by_id.size() &&
        refusal->compare(refusal->size() - asked_by_id.size(), asked_by_id.size(), asked_by_id) == 0)
        *refusal = refusal->substr(0, refusal->size() - asked_by_id.size()) +
                   "Error: failed to rename container named " + asked_as;
    return refusal;
}

std::optional<std::string> stop_container(const std::string& name, std::chrono::seconds grace) {
    require_name(name, "container name");
    // Docker may take the whole grace before it kills: the run is given
    // that on top of a change's own allowance.
    const std::chrono::milliseconds limit = grace + CallLimits::change;
    return change_refusal(run_docker({"stop", "-t", std::to_string(grace.count()), name}, limit));
}

std::optional<std::string> restart_container(const std::string& name) { return restart_container(name, name); }

std::optional<std::string> restart_container(const std::string& id, const std::string& asked_as) {
    require_name(id, "container name");
    // Docker's standard error whole, as it wrote it.
    const kl::ProcessResult r = run_docker({"restart", id}, CallLimits::change);
    if (r.success()) return std::nullopt;
    return restart_refusal_asked_as(decode_utf8(r.err), id, asked_as);
}

kl::ProcessResult pull_image(const std::string& reference) {
    require_name(reference, "image");
    return run_docker({"pull", reference}, CallLimits::pull);
}

std::vector<std::string> build_args(const ImageBuild& b) {
    std::vector<std::string> a = {"build", "-t", b.tag, "-f", b.dockerfile};
    if (b.target) append(a, "--target", *b.target);
    for (const auto& [k, v] : b.args) append(a, "--build-arg", k + "=" + v);
    a.push_back(b.context);
    return a;
}

kl::ProcessResult build_image(const ImageBuild& b) {
    require_name(b.tag, "image");
    require_name(b.context, "build context");
    return run_docker(build_args(b), CallLimits::build);
}

kl::ProcessResult run_command_line(const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> limit, std::optional<std::string> input,
                                   const std::map<std::string, std::string>& env) {
    kl::ProcessSpec spec;
    spec.stdin_bytes = std::move(input);
    spec.env = env;
    // Every container docker creates (a create, or the run of a throwaway
    // or an action's) gets what it is asked for and not the proxies of
    // docker's client configuration.
    std::unique_ptr<ConfigurationWithoutProxies> configuration;
    if (!args.empty() && (args.front() == "create" || args.front() == "run") && !env.count("DOCKER_CONFIG")) {
        configuration = configuration_for_creation();
        if (configuration->dir()) spec.env["DOCKER_CONFIG"] = configuration->dir()->string();
    }
    spec.argv.reserve(args.size() + 1);
    spec.argv.push_back(docker_bin());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = limit;
    return run_captured(std::move(spec));
}

}  // namespace kl::docker::cli
