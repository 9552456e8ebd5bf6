#include "deploy/containers/creation.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/containers/networks.hpp"
#include "deploy/shell_quote.hpp"
#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"

namespace kl::deploy {

namespace {

using corrections::AutoCorrection;
using corrections::AutoCorrectionOutcome;

std::string whole_chain(const Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

// Detect, fix once, detect again; the entry is recorded whatever the outcome.
// `docker_answered` tells whether a failed fix was Docker's own answer (a
// refused create, a network still missing after it), not a docker that
// could not be asked.
AutoCorrection correct_missing_network(docker::Runtime& docker, const std::string& network, bool& docker_answered) {
    AutoCorrection entry{"network_missing", network, AutoCorrectionOutcome::not_needed, 0, {}};
    docker_answered = false;
    if (network_is_missing(docker, network)) {
        entry.attempts = 1;
        try {
            ensure_network(docker, network);
            if (network_is_missing(docker, network)) {
                entry.outcome = AutoCorrectionOutcome::handler_failed;
                entry.detail = fmt::format(
                    "condição reapareceu após {} fix(es) — tratado como erro externo/de código, sem retry",
                    entry.attempts);
                docker_answered = true;
            } else {
                entry.outcome = AutoCorrectionOutcome::fixed;
            }
        } catch (const Error& e) {
            entry.outcome = AutoCorrectionOutcome::handler_failed;
            entry.detail = fmt::format("fix falhou (tentativa {}): {}", entry.attempts, whole_chain(e));
            docker_answered = e.payload<docker::StepRefusal>() != nullptr;
        }
    }
    corrections::record_auto_correction(entry);
    return entry;
}

bool in_host_mode(const ContainerSpec& spec) { return spec.network_mode && *spec.network_mode == "host"; }

std::string q(const std::string& text) { return shell_quote(text); }

}  // namespace

docker::ContainerCreate creation_request(const ContainerSpec& s) {
    docker::ContainerCreate c;
    c.image = s.image;
    c.name = s.name;
    c.env = s.env;
    c.labels = s.labels;
    c.networks = s.networks;
    c.network_aliases = s.network_aliases;
    c.volumes = s.volumes;
    c.ports = s.ports;
    c.entrypoint = s.entrypoint;
    c.command = s.command;
    c.restart_policy = s.restart_policy;
    c.network_mode = s.network_mode;
    c.ip = s.ip;
    c.dns = s.dns;
    c.tmpfs = s.tmpfs;
    c.user = s.user;
    c.cap_add = s.cap_add;
    c.health_flags = s.health_flags;
    return c;
}

CreatedContainer create_and_start_container(docker::Runtime& docker, const ContainerSpec& spec) {
    // Refused before a leftover is removed or a network made.
    docker.check_launch_environment(spec.env);
    // A stopped container under the name is a leftover of an earlier run; a
    // running one is left alone and the create below reports it.
    if (auto state = docker.container_state(spec.name); state.presence == docker::Presence::present && !state.running)
        docker.force_remove(spec.name);

    CreatedContainer created;
    if (!spec.network_mode) {
        for (const auto& network : spec.networks) {
            bool docker_answered = false;
            auto entry = correct_missing_network(docker, network, docker_answered);
            if (entry.outcome == AutoCorrectionOutcome::handler_failed) {
                std::string message =
                    fmt::format("auto-correção `network_missing` falhou para `{}`: {}", network, entry.detail);
                if (docker_answered) throw Error::with_payload(std::move(message), docker::StepRefusal{});
                throw Error(std::move(message));
            }
            if (entry.outcome == AutoCorrectionOutcome::fixed) created.created_networks.push_back(network);
        }
    }

    // Docker's launch steps one by one, each failing with its own words, and
    // unlike Runtime::launch nothing undone: a container Docker created but
    // would not connect or start stays, stopped, under its name, where what
    // it holds tells the operator why. The deploy's next launch of the name
    // removes it as a stopped leftover. The steps after the create act on
    // the id it answered: that names the container made, with nothing
    // resolved again.
    const docker::ContainerCreate request = creation_request(spec);
    created.container_id = docker.create_container(request);
    if (!request.host_mode()) {
        for (std::size_t i = 1; i < request.networks.size(); ++i) {
            const std::string& network = request.networks[i];
            const auto aliases = request.network_aliases.find(network);
            docker.connect_created(network, created.container_id, request.name,
                                   aliases == request.network_aliases.end() ? std::vector<std::string>{}
                                                                            : aliases->second);
        }
    }
    docker.start_created(created.container_id, request.name);
    return created;
}

std::string rendered_spec_text(const ContainerSpec& original, bool would_run, const std::vector<std::string>& secrets) {
    const ContainerSpec spec = masked_spec(original, secrets);
    std::string text = container_spec_json(spec, true) + "\n";
    if (!would_run) return text;

    const std::string heading = style::colour_enabled() ? style::bold(style::yellow("WOULD RUN:")) : "WOULD RUN:";
    text += "\n" + heading + "\n";
    std::vector<std::string> lines = {"docker run -d", "  --name " + spec.name};
    if (spec.restart_policy) lines.push_back("  --restart " + *spec.restart_policy);
    if (spec.network_mode) {
        lines.push_back("  --network " + *spec.network_mode);
    } else if (!spec.networks.empty()) {
        lines.push_back("  --network " + spec.networks.front());
        if (spec.ip) lines.push_back("  --ip " + *spec.ip);
        for (const auto& d : spec.dns) lines.push_back("  --dns " + d);
    }
    for (const auto& [k, v] : spec.env) lines.push_back("  -e " + k + "=" + q(v));
    for (const auto& [k, v] : spec.labels) lines.push_back("  --label " + k + "=" + q(v));
    for (const auto& v : spec.volumes) lines.push_back("  -v " + v);
    for (const auto& t : spec.tmpfs) lines.push_back("  --tmpfs " + t);
    if (spec.user) lines.push_back("  --user " + q(*spec.user));
    for (const auto& cap : spec.cap_add) lines.push_back("  --cap-add " + cap);
    for (std::size_t i = 0; i + 1 < spec.health_flags.size(); i += 2)
        lines.push_back("  " + spec.health_flags[i] + " " + q(spec.health_flags[i + 1]));
    if (!in_host_mode(spec))
        for (const auto& p : spec.ports) lines.push_back("  -p " + p);
    if (spec.entrypoint && !spec.entrypoint->empty()) lines.push_back("  --entrypoint " + q(spec.entrypoint->front()));
    lines.push_back("  " + spec.image);
    if (spec.entrypoint)
        for (std::size_t i = 1; i < spec.entrypoint->size(); ++i) lines.push_back("  " + q((*spec.entrypoint)[i]));
    if (spec.command)
        for (const auto& c : *spec.command) lines.push_back("  " + q(c));

    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() ? " \\\n" : "");
    if (!in_host_mode(spec))
        for (std::size_t i = 1; i < spec.networks.size(); ++i)
            text += "\ndocker network connect " + spec.networks[i] + " " + spec.name;
    return text + "\n";
}

void print_rendered_spec(const ContainerSpec& spec, bool would_run, const std::vector<std::string>& secrets,
                         const std::function<void(std::string_view)>& out,
                         const std::function<void(std::string_view)>& err) {
    try {
        out(rendered_spec_text(spec, would_run, secrets));
    } catch (const Error& e) {
        // The print is for the operator's eyes; a closed stdout must not
        // fail the deploy it describes.
        err(fmt::format("warn: could not print the rendered spec of {}: {}\n", spec.name, e.message()));
    }
}

}  // namespace kl::deploy
