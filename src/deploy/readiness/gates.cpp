/*
 * Decides how ready a deployed container is by running the gates of its archetype in order and
 * folding their results into one outcome. The gates draw on Docker, HTTP probes and the
 * certificate store; those that wait poll until a deadline on the clock in GateEnv. A failed gate
 * stops the probing of later ones, while a degraded or indeterminate one lets them run but keeps
 * the target from being ready. replacement_verdict joins the state and health checks outside that
 * sequence, for a container just created.
 */
#include "deploy/readiness/gates.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "observe/acme_store.hpp"
#include "observe/traefik_acme.hpp"
#include "core/json_text.hpp"

namespace kl::deploy {

namespace {

using v3Archetype = kl::playbook::v3::Archetype;
using kl::playbook::v3::HealthMode;
using Clock = std::chrono::steady_clock;

// In seconds, and applied to each wait on its own: a run through several waiting gates can take
// longer than this in total.
constexpr std::uint64_t kMaxWaitSecs = 600;

// The cap is applied to the plain number before it becomes a duration, so a huge setting cannot
// overflow the clock arithmetic. A setting of 900 gives now + 600 s, one of 30 gives now + 30 s.
Clock::time_point deadline_after(const GateEnv& env, std::uint64_t secs) {
    // Every wait ends within the readiness ceiling, whatever the settings say.
    return env.now() + std::chrono::seconds(std::min(secs, kMaxWaitSecs));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Case-sensitive, and false for an empty list of parts.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

// The lines are views into the text, which must outlive them. One trailing carriage return is cut
// from each, so CRLF output compares like LF output.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : split_at(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

GateResult with_evidence(GateResult result, std::string evidence) {
    result.evidence = std::move(evidence);
    return result;
}

// 401 and 403 count as alive because something behind the route answered and asked for
// credentials. 404 and the 5xx codes do not count.
bool route_alive(std::uint32_t code) { return (code >= 200 && code <= 399) || code == 401 || code == 403; }

// Drops terminal colour codes: every escape character, and after an escape
// followed by "[", everything up to and including the next letter.
std::string strip_colour_codes(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b') {
            out += line[i];
            continue;
        }
        // A coloured "\x1b[31mfail\x1b[0m" comes out as "fail". An escape without "[" loses only
        // itself, and a sequence cut off by the end of the line is dropped whole.
        if (i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && !((line[j] >= 'a' && line[j] <= 'z') || (line[j] >= 'A' && line[j] <= 'Z'))) ++j;
            i = j;  // the letter, or the end
        }
    }
    return out;
}

// Stands in for a gate that was not run. The probe field takes the gate's name, as no probe was
// made, and the actual text tells this apart from a gate that does not apply.
GateResult gate_skipped_for_prereq(GateId gate) {
    return GateResult::make(std::string(gate_name(gate)), GateStatus::skipped, "n/a for archetype",
                            "prereq gate failed");
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a gate is added. The throw catches a value outside the enum.
GateResult run_gate(GateId gate, const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    switch (gate) {
        case GateId::container_running:
            return probe_container_state(target.container, env);
        case GateId::process_health:
            return process_health_gate(target, settings, env);
        case GateId::ingress_routing:
            return ingress_routing_gate(target, settings, env);
        case GateId::cert_issued:
            return cert_issued_gate(target, settings, env);
        case GateId::app_ready:
            return app_ready_gate(target, settings, env);
        case GateId::provider_alive:
            return provider_alive_gate(target, settings, env);
    }
    throw kl::Error("unknown readiness gate");
}

// The species label of a container, without surrounding white space; none
// when it cannot be read.
std::optional<std::string> species_label(kl::docker::Runtime& docker, const std::string& container) {
    try {
        const auto summary = docker.inspect_summary(container);
        if (!summary) return std::nullopt;
        const auto it = summary->labels.find("kl_species");
        // A missing label gives an empty string, not none: the container was read and simply names
        // no species. species_connect_probe ends up without a probe in both cases.
        return it == summary->labels.end() ? std::string() : std::string(kl::trim_unicode_whitespace(it->second));
    } catch (const kl::Error&) {
        return std::nullopt;
    }
}

// The species connect probe of a container without a Docker health verdict;
// none when the container's species has no probe or Docker cannot be asked.
std::optional<GateResult> species_connect_probe(kl::docker::Runtime& docker, const std::string& container) {
    const auto label = species_label(docker, container);
    if (!label) return std::nullopt;
    const std::string& species = *label;
    std::string command;
    // The commands send standard error to standard output, so the client's own message is there to
    // be classified when the exit code is not zero.
    if (species == "postgresql") {
        command = "psql -U postgres -c 'SELECT 1' 2>&1";
    } else if (species == "mysql" || species == "mariadb") {
        // The mariadb client is preferred when the image has it, with mysql as the fallback. The
        // connect timeout keeps a silent server from holding up the gate.
        command =
            "if command -v mariadb >/dev/null 2>&1; then mariadb --connect-timeout=3 -e 'SELECT 1' 2>&1; "
            "else mysql --connect-timeout=3 -e 'SELECT 1' 2>&1; fi";
    } else if (species == "mongodb") {
        command = "mongosh --quiet --eval 'db.runCommand({ping:1})' 2>&1";
    } else if (species == "redis") {
        command = "redis-cli -t 3 PING 2>&1";
    } else {
        return std::nullopt;
    }
    auto run = probe_exec(docker, container, {"sh", "-c", command});
    // An exec that could not be made says nothing about the server, so it gives no verdict and the
    // caller carries on as if there were no probe.
    if (!run) return std::nullopt;
    const std::string probe = "species.connect-probe";
    const std::string expected = "aceita conexão";
    if (run->exit_code == 0) return GateResult::make(probe, GateStatus::ok, expected, fmt::format("{}: respondeu", species));
    // Refused credentials still prove that the server accepts connections: a client that exits 1
    // with "Access denied" yields ok. This test comes before the one for connection failures, so
    // output that holds both kinds of text counts as serving.
    const std::string joined = run->out + "\n" + run->err;
    if (contains_any(joined, {"Access denied", "NOAUTH", "PONG", "password authentication failed",
                              "requires authentication", "\"ok\"", "ok: 1"}))
        return GateResult::make(probe, GateStatus::ok, expected,
                                fmt::format("{}: servindo (negou auth — respondeu)", species));
    if (contains_any(joined, {"Can't connect", "Connection refused", "could not connect", "ECONNREFUSED",
                              "is not yet accepting", "the database system is starting up", "no connection",
                              "connection timed out"})) {
        // The view points into joined, not into the temporary vector, so it stays valid until it
        // is copied into the evidence.
        const std::string_view first = lines_of(joined).front();
        return with_evidence(GateResult::make(probe, GateStatus::failed, expected,
                                              fmt::format("{}: NÃO aceita conexão", species)),
                             std::string(kl::trim_unicode_whitespace(first)));
    }
    // Output that fits neither list is no proof either way. As indeterminate it lets the later
    // gates run but keeps the target from being ready.
    return GateResult::make(probe, GateStatus::indeterminate, expected, "saída da sonda não classificável");
}

// The domain names the certificate store holds certificates for; none when
// the store cannot be read or is not JSON.
std::optional<std::set<std::string>> issued_domains(const std::string& store) {
    std::optional<std::string> text;
    try {
        // The size limit bounds what is read into memory. A read that throws and one that yields
        // no text both come back as none, which cert_issued_gate treats as a reason to try again.
        text = kl::read_regular_file(store, observe::acme_store_max_bytes);
    } catch (const kl::Error&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return acme_store_domains(*text);
}

// Whether the container can use the engine's socket; none when Docker
// cannot tell.
std::optional<bool> provider_socket_usable(kl::docker::Runtime& docker, const std::string& container) {
    // Run inside the container, so the permissions are those of the user the exec runs as. The
    // tests are chained: exit code 0 needs a socket that exists, can be read and can be written.
    auto test = probe_exec(docker, container,
                           {"sh", "-c",
                            "test -S /var/run/docker.sock && test -r /var/run/docker.sock && "
                            "test -w /var/run/docker.sock"});
    if (!test) return std::nullopt;
    if (test->exit_code == 0) return true;
    // The engine reports an exec it could not start (no shell in the image)
    // on the exec's standard output or its standard error, depending on the
    // engine and the back-end: either one counts.
    const auto no_shell = [&](const std::string& text) {
        return contains(text, "executable file not found") || contains(text, "OCI runtime");
    };
    // With a shell present, a non-zero exit is a real answer from the tests, so the socket is
    // unusable and the mounts are not asked.
    if (!no_shell(test->err) && !no_shell(test->out)) return false;
    // No shell in the image: the socket's mount decides.
    const auto mounts = docker.container_mounts(container);
    if (!mounts) return std::nullopt;
    // Matches on the path inside the container, so a mount at /var/run/docker.sock counts wherever
    // it comes from on the host. This shows that the socket is mounted, not that it can be opened.
    return std::any_of(mounts->begin(), mounts->end(), [](const kl::docker::ContainerMount& m) {
        return m.destination.size() > 10 && m.destination.ends_with("docker.sock");
    });
}

// The hosts other running containers with traefik.enable=true route,
// sorted, without duplicates.
std::vector<std::string> labelled_router_hosts(kl::docker::Runtime& docker, const std::string& own) {
    // The set gives the sorted order and drops a host that several routers or containers name.
    std::set<std::string> hosts;
    try {
        // Docker's filter decides which containers count: the value exactly
        // "true", as the engine holds it (" true" is not listed), whichever
        // back-end asks.
        docker.list_running_with_label("traefik.enable=true", [&](const kl::docker::ListedContainer& c) {
            // The container under test is left out, so that its own routes do not serve as proof
            // that it discovers others.
            if (c.name == own) return;
            // Read as printed, untrimmed: a key with a blank around it names
            // no router. A rule holding a comma is cut there like the rest.
            kl::docker::for_each_label_piece(c.label_text, [&](std::string_view key, std::string_view value) {
                // Picks the rule of a router whatever the router's name:
                // "traefik.http.routers.web.rule" matches, while "traefik.http.routers.web.tls"
                // does not.
                if (key.size() >= 21 && key.starts_with("traefik.http.routers.") && key.ends_with(".rule"))
                    for (auto& h : extract_rule_hosts(value)) hosts.insert(std::move(h));
            });
        });
    } catch (const kl::Error&) {
        return {};  // no listing: no router to prove
    }
    return {hosts.begin(), hosts.end()};
}

}  // namespace

// These strings end up in the gate records, through gate_record, so renaming one changes what
// readers of the records see. A value outside the enum gives an empty name.
std::string_view gate_name(GateId gate) {
    switch (gate) {
        case GateId::container_running: return "container_running";
        case GateId::process_health: return "process_health";
        case GateId::ingress_routing: return "ingress_routing";
        case GateId::cert_issued: return "cert_issued";
        case GateId::app_ready: return "app_ready";
        case GateId::provider_alive: return "provider_alive";
    }
    return "";
}

// The numbers follow the order of the full gate list. provider_alive is not in that list and so
// has a name in place of a number.
std::string_view gate_checkpoint(GateId gate) {
    switch (gate) {
        case GateId::container_running: return "readiness.L1";
        case GateId::process_health: return "readiness.L2";
        case GateId::ingress_routing: return "readiness.L3";
        case GateId::cert_issued: return "readiness.L4";
        case GateId::app_ready: return "readiness.L5";
        case GateId::provider_alive: return "readiness.provider";
    }
    return "";
}

// The level a target has reached once this gate and those before it have passed. provider_alive
// shares the ingress level with ingress_routing; no archetype's list holds both.
ReadinessLevel gate_level(GateId gate) {
    switch (gate) {
        case GateId::container_running: return ReadinessLevel::running;
        case GateId::process_health: return ReadinessLevel::app_health;
        case GateId::ingress_routing: return ReadinessLevel::ingress;
        case GateId::cert_issued: return ReadinessLevel::cert;
        case GateId::app_ready: return ReadinessLevel::ready;
        case GateId::provider_alive: return ReadinessLevel::ingress;
    }
    return ReadinessLevel::none;
}

std::string_view readiness_level_name(ReadinessLevel level) {
    switch (level) {
        case ReadinessLevel::none: return "none";
        case ReadinessLevel::running: return "running";
        case ReadinessLevel::app_health: return "app_health";
        case ReadinessLevel::ingress: return "ingress";
        case ReadinessLevel::cert: return "cert";
        case ReadinessLevel::ready: return "ready";
    }
    return "none";
}

std::string_view gate_status_name(GateStatus status) {
    switch (status) {
        case GateStatus::ok: return "ok";
        case GateStatus::failed: return "failed";
        case GateStatus::skipped: return "skipped";
        case GateStatus::degraded: return "degraded";
        case GateStatus::indeterminate: return "indeterminate";
    }
    return "indeterminate";
}

// A skipped gate passes because it had nothing to check. Degraded and indeterminate do not pass,
// yet they are not failures either: evaluate_readiness_gates stops probing only on failed.
bool gate_passed(GateStatus status) { return status == GateStatus::ok || status == GateStatus::skipped; }

// Evidence is left unset here; with_evidence adds it where there is some to show.
GateResult GateResult::make(std::string probe, GateStatus status, std::string expected, std::string actual) {
    GateResult r;
    r.probe = std::move(probe);
    r.status = status;
    r.expected = std::move(expected);
    r.actual = std::move(actual);
    return r;
}

// The environment keeps a pointer and a reference to the runtime, so the runtime must outlive it
// and its copies. The clock is the steady one, so a change of the system time cannot stretch or
// cut a wait. An environment built by other means needs docker, now and sleep set, because the
// gates use them unchecked.
GateEnv GateEnv::system(kl::docker::Runtime& docker) {
    GateEnv env;
    env.docker = &docker;
    env.now = [] { return Clock::now(); };
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    env.locate_acme_store = [&docker] { return observe::locate_traefik_acme(docker); };
    return env;
}

// The order in each list matters: gates run in it, a failure skips what follows, and the level is
// read off the leading gates that passed. The lists are static, so the returned reference stays
// valid.
const std::vector<GateId>& archetype_gates(v3Archetype archetype) {
    using G = GateId;
    static const std::vector<GateId> full{G::container_running, G::process_health, G::ingress_routing,
                                          G::cert_issued, G::app_ready};
    static const std::vector<GateId> routed{G::container_running, G::process_health, G::ingress_routing,
                                            G::cert_issued};
    static const std::vector<GateId> process{G::container_running, G::process_health};
    static const std::vector<GateId> proxy{G::container_running, G::process_health, G::provider_alive};
    switch (archetype) {
        case v3Archetype::application:
        case v3Archetype::multi_component_saas: return full;
        case v3Archetype::static_site: return routed;
        case v3Archetype::asset:
        case v3Archetype::worker: return process;
        case v3Archetype::network_appliance: return proxy;
    }
    // An archetype value outside the switch gets the two process gates.
    return process;
}

ReadinessOutcome evaluate_readiness_gates(const ReadinessTarget& target, const ProbeSettings& settings,
                                          const GateEnv& env) {
    ReadinessOutcome outcome;
    for (GateId gate : archetype_gates(target.archetype)) {
        // Once a gate has failed, the rest are recorded without being run. The outcome thus holds
        // an entry for each gate of the archetype, and no time is spent waiting for a route to a
        // dead container.
        GateResult result =
            outcome.any_failed ? gate_skipped_for_prereq(gate) : run_gate(gate, target, settings, env);
        if (result.status == GateStatus::failed) outcome.any_failed = true;
        outcome.gates.emplace_back(gate, std::move(result));
    }
    outcome.ready = std::all_of(outcome.gates.begin(), outcome.gates.end(),
                                [](const auto& g) { return gate_passed(g.second.status); });
    // Ready is the top level for each archetype, however short its list: a worker reaches it after
    // two gates, without a step through ingress or cert.
    if (outcome.ready) {
        outcome.level = ReadinessLevel::ready;
    } else {
        for (const auto& [gate, result] : outcome.gates) {
            // Stopping at the first gate that did not pass keeps later passes from raising the
            // level. With running ok, health degraded and ingress ok, the level is running. It
            // also matters after a failure, since the gates skipped because of it would count as
            // passed.
            if (!gate_passed(result.status)) break;
            outcome.level = gate_level(gate);
        }
    }
    return outcome;
}

namespace {

// The container's health status as the command line prints it ("none"
// without a health check); none when it cannot be read.
std::optional<std::string> health_status(kl::docker::Runtime& docker, const std::string& container) {
    const kl::docker::ContainerState state = docker.container_state(container);
    // Only a container known to be present has a health status to report. An absent one and one
    // that could not be looked up both give none, which docker_health_verdict turns into
    // indeterminate.
    if (state.presence != kl::docker::Presence::present) return std::nullopt;
    return state.health.empty() ? "none" : state.health;
}

// probe_container_state, its first sample `first` taken.
GateResult judge_container_state(const std::string& container, const GateEnv& env,
                                 const std::optional<ContainerStateSample>& first) {
    const std::string probe = "docker.inspect.state";
    if (!first)
        return GateResult::make(probe, GateStatus::indeterminate, "container running",
                                "inspect failed / no such container");
    // Memory kills are tested before the running state. A container killed that way has usually
    // stopped too, and would otherwise be reported as merely stopped, without the cause.
    if (first->oom_killed)
        return with_evidence(
            GateResult::make(probe, GateStatus::failed, "OOMKilled == false", "OOMKilled == true"),
            "container hit its memory limit");
    if (!first->running)
        return GateResult::make(probe, GateStatus::failed, "State.Running == true",
                                fmt::format("stopped (exit {})", first->exit_code));
    // Docker can report a container as running and restarting at once, so the test above does not
    // cover this case.
    if (first->restarting)
        return GateResult::make(probe, GateStatus::failed, "State.Restarting == false",
                                fmt::format("restarting, RestartCount={}", first->restart_count));
    // One sample cannot tell a steady container from one that dies and comes back. The second
    // look, after the window, can.
    env.sleep(env.waits.sample_window);
    auto second = sample_container_state(*env.docker, container);
    if (!second)
        return GateResult::make(probe, GateStatus::indeterminate, "container running", "second inspect failed");
    if (second->oom_killed)
        return GateResult::make(probe, GateStatus::failed, "OOMKilled == false", "OOMKilled == true");
    if (!second->running)
        return GateResult::make(probe, GateStatus::failed, "State.Running == true (2 samples)",
                                "exited between samples");
    // Compares the two counts instead of asking for zero: 7 and then 7 is steady, while 3 and then
    // 4 fails even if both samples read as running.
    if (second->restart_count > first->restart_count)
        return GateResult::make(probe, GateStatus::failed, "RestartCount stable",
                                fmt::format("crash-loop: RestartCount {} → {}", first->restart_count,
                                            second->restart_count));
    if (second->restarting)
        return GateResult::make(probe, GateStatus::failed, "State.Restarting == false (2 samples)",
                                fmt::format("restarting, RestartCount={}", second->restart_count));
    return GateResult::make(probe, GateStatus::ok, "running + stable + !oom",
                            fmt::format("running, RestartCount={}", second->restart_count));
}

}  // namespace

// Blocks for the sample window, unless the first sample already decides.
GateResult probe_container_state(const std::string& container, const GateEnv& env) {
    return judge_container_state(container, env, sample_container_state(*env.docker, container));
}

// None means that Docker has no verdict to give, as for a container without a health check, and
// leaves the caller to decide by other means. The healthcheck pointer may be null. The call blocks
// while the status is "starting", up to the wait budget.
std::optional<GateResult> docker_health_verdict(const std::string& container,
                                                const kl::playbook::v3::Healthcheck* healthcheck,
                                                const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "docker.inspect.health";
    const auto deadline = deadline_after(env, readiness_wait_budget_secs(healthcheck, settings.health_wait_floor_secs));
    while (true) {
        const auto health = health_status(*env.docker, container);
        if (!health) return GateResult::make(probe, GateStatus::indeterminate, "health probe", "inspect failed");
        if (*health == "healthy") return GateResult::make(probe, GateStatus::ok, "healthy", "healthy");
        if (*health == "unhealthy") return GateResult::make(probe, GateStatus::failed, "healthy", "unhealthy");
        // Covers "none" from health_status and any status not known here. Polling on would only
        // use up the budget.
        if (*health != "starting") return std::nullopt;
        // The deadline is tested after the status is read, so even a budget of zero gets one look.
        // Running out of time is degraded, not failed: the container may still turn healthy, and
        // the later gates are still worth running.
        if (env.now() >= deadline)
            return with_evidence(GateResult::make(probe, GateStatus::degraded, "healthy", "still starting"),
                                 "start_period esgotado sem veredito do docker");
        env.sleep(env.waits.health_poll);
    }
}

GateResult replacement_verdict(const std::string& container, const GateEnv& env) {
    // Judged at once, a command that fails after two or three seconds would
    // still be running through the whole sample window.
    env.sleep(env.waits.replacement_start);
    // The container was created moments ago: any restart since then was its
    // restart policy bringing back a command that ended, even when it reads
    // as running and steady across the window.
    const auto now = sample_container_state(*env.docker, container);
    if (now && now->restart_count > 0)
        return GateResult::make("docker.inspect.state", GateStatus::failed, "RestartCount == 0 since its creation",
                                fmt::format("crash-loop: restarted {} time(s) since its start", now->restart_count));
    // That look is the first sample of the two that tell a steady
    // container; one that found nothing is taken again.
    GateResult running = judge_container_state(container, env, now ? now : sample_container_state(*env.docker, container));
    // A container that is not steady is the answer in itself; waiting for its health would only
    // delay it.
    if (running.status != GateStatus::ok) return running;
    const auto settings = ProbeSettings::defaults();
    // No playbook health check is passed in, so the wait follows the default settings. Without a
    // Docker health check the steady state found above is the verdict.
    if (auto health = docker_health_verdict(container, nullptr, settings, env)) return std::move(*health);
    return running;
}

// Asks the sources in order of weight: the declared mode, Docker's own health status, then the
// species probe. The first one with an answer decides, so a Docker verdict of degraded or
// indeterminate is not overruled by a successful connect.
GateResult process_health_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "docker.inspect.health";
    const auto* hc = target.healthcheck ? &*target.healthcheck : nullptr;
    // Returns before Docker is asked, so a target with one of these modes does not wait on a
    // health status.
    if (hc && (hc->mode == HealthMode::stable_state || hc->mode == HealthMode::exit || hc->mode == HealthMode::skip))
        return GateResult::make(probe, GateStatus::skipped, "n/a for archetype", "mode has no continuous health probe");
    if (auto verdict = docker_health_verdict(target.container, hc, settings, env)) return std::move(*verdict);
    if (auto species = species_connect_probe(*env.docker, target.container)) return *species;
    // Skipped counts as passed: a container with no way to check it does not hold back readiness,
    // and the text says that nothing was verified.
    return GateResult::make(probe, GateStatus::skipped, "n/a for archetype",
                            "sem HEALTHCHECK e sem sonda por species — processo de pé NÃO verificado quanto a "
                            "aceitar conexão");
}

// Asks port 80 for each public host and passes only when each one gives a live code in the same
// round. The hosts share one deadline, so more hosts do not lengthen the wait allowed.
GateResult ingress_routing_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "http.probe";
    if (target.hosts.empty())
        return GateResult::make(probe, GateStatus::skipped, "n/a for archetype", "no public route declared");
    const auto deadline = deadline_after(env, settings.ingress_wait_secs);
    while (true) {
        // Reset in each round, so the verdict rests on the last round alone and an early refusal
        // while the proxy starts leaves no trace.
        std::uint32_t last_code = 404;
        bool unreachable = false;
        bool all_routed = true;
        for (const auto& host : target.hosts) {
            auto code = http_probe("http", 80, "/", host);
            if (!code) {
                unreachable = true;
                all_routed = false;
                continue;
            }
            last_code = *code;
            if (!route_alive(*code)) all_routed = false;
        }
        if (all_routed)
            return GateResult::make(probe, GateStatus::ok, "router for Host() (2xx/3xx/401)",
                                    fmt::format("routed ({})", last_code));
        // Tested after a full round, so with a wait of zero the hosts are still probed once. The
        // last round can end somewhat after the deadline.
        if (env.now() < deadline) {
            env.sleep(env.waits.route_poll);
            continue;
        }
        // One host without an answer is enough for indeterminate, even if another gave a code:
        // with the proxy out of reach, a missing router cannot be told from a missing proxy.
        if (unreachable)
            return GateResult::make(probe, GateStatus::indeterminate, "router for Host()", "Traefik :80 unreachable");
        return GateResult::make(probe, GateStatus::failed, "router for Host()",
                                fmt::format("{} (no router)", last_code));
    }
}

GateResult cert_issued_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "acme.state";
    if (target.hosts.empty())
        return GateResult::make(probe, GateStatus::skipped, "n/a for archetype",
                                "no public route → no cert expected");
    // The locator is optional. Without one the path is empty and the gate ends below as
    // indeterminate.
    const std::string store = env.locate_acme_store ? env.locate_acme_store() : std::string();
    std::error_code ec;
    // The error_code form does not throw on a path that cannot be examined. A store that is not
    // there ends the gate at once; only one that exists is worth polling.
    const auto status = std::filesystem::status(store, ec);
    if (store.empty() || ec || !std::filesystem::exists(status))
        return GateResult::make(probe, GateStatus::indeterminate, "cert issued",
                                "acme.json absent (DNS-01 / non-Traefik ingress?)");
    const auto deadline = deadline_after(env, settings.cert_wait_secs);
    while (true) {
        auto names = issued_domains(store);
        // A store that cannot be read or parsed now may be complete at the next poll, for instance
        // when the read fell in the middle of a write. Only at the deadline does it count as
        // unreadable.
        if (!names) {
            if (env.now() >= deadline)
                return GateResult::make(probe, GateStatus::indeterminate, "cert issued", "acme.json unreadable");
            env.sleep(env.waits.cert_poll);
            continue;
        }
        std::vector<std::string> missing;
        // Hosts are compared whole with the names in the store, so a wildcard name does not stand
        // for the hosts under it.
        for (const auto& host : target.hosts)
            if (!names->count(host)) missing.push_back(host);
        if (missing.empty())
            return GateResult::make(probe, GateStatus::ok, "cert issued (in acme.json)",
                                    fmt::format("{} domain(s) issued", target.hosts.size()));
        // An order may still be under way, so missing names are degraded, not failed. With hosts a
        // and b and only a issued, the result reads pending: ["b"]. The count in the evidence
        // covers the names in the whole store, not just those of this target.
        if (env.now() >= deadline)
            return with_evidence(GateResult::make(probe, GateStatus::degraded, "cert issued for all domains",
                                                  fmt::format("pending: {}", quoted_list(missing))),
                                 fmt::format("acme.json has {} cert(s) so far", names->size()));
        env.sleep(env.waits.cert_poll);
    }
}

// Works in two stages: the route must be alive first, then the databases the target depends on
// must hold tables. A route that stays dead returns before any table is counted.
GateResult app_ready_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "app.ready";
    const std::string path = settings.http_path && *settings.http_path != "/" ? *settings.http_path : "/";
    const std::string route_expected =
        path == "/" ? "route 2xx/3xx/401/403" : fmt::format("route {} 2xx/3xx/401/403", path);
    // Left empty when there are no hosts to probe. Below, that tells a live route without a
    // database from a target with nothing to verify.
    std::optional<std::uint32_t> alive_code;
    if (!target.hosts.empty()) {
        const auto deadline = deadline_after(env, settings.ready_wait_secs);
        while (true) {
            std::uint32_t code = 0;
            for (const auto& host : target.hosts) {
                // Plain HTTP is tried only when HTTPS gives no answer at all; an error code over
                // HTTPS is an answer and stands.
                auto answer = http_probe("https", 443, path, host);
                if (!answer) answer = http_probe("http", 80, path, host);
                // The highest code speaks for the round, so an error is not masked by a success:
                // 200 and 503 give 503. No answer counts as 0, which makes 0 mean that no host
                // answered.
                code = std::max(code, answer.value_or(0));
            }
            if (route_alive(code)) {
                alive_code = code;
                break;
            }
            if (env.now() < deadline) {
                env.sleep(env.waits.route_poll);
                continue;
            }
            // A 5xx comes from something that answers but is broken, so it fails the gate. Silence
            // is indeterminate, and other codes, such as 404, are degraded.
            if (code >= 500 && code <= 599)
                return with_evidence(GateResult::make(probe, GateStatus::failed, route_expected,
                                                      fmt::format("app error {}", code)),
                                     "5xx — app up but erroring (schema/config?)");
            if (code == 0)
                return GateResult::make(probe, GateStatus::indeterminate, route_expected, "route unreachable");
            return GateResult::make(probe, GateStatus::degraded, route_expected, fmt::format("responded {}", code));
        }
    }
    // Every dependency that names a database has its tables counted, its
    // provider's species recorded or not: a count that cannot be made (a
    // provider that speaks no MySQL protocol) leaves the schema unverified,
    // never "no dependency".
    std::vector<const kl::manifest::DepRecord*> checked;
    // The pointers refer to elements of target.db_deps, which is not changed while they are in
    // use.
    for (const auto& dep : target.db_deps)
        if (dep.db) checked.push_back(&dep);
    if (checked.empty()) {
        if (alive_code)
            return GateResult::make(probe, GateStatus::ok, "route alive (no DB dep)", std::to_string(*alive_code));
        return GateResult::make(probe, GateStatus::skipped, "n/a for archetype", "no route, no DB to verify");
    }
    std::vector<std::string> empty;
    bool all_read = true;
    for (const auto* dep : checked) {
        auto count = db_table_count(*env.docker, dep->asset_uid, *dep->db);
        // A count that could not be made is kept apart from a count of zero: only zero shows that
        // the schema is missing.
        if (!count)
            all_read = false;
        else if (*count == 0)
            empty.push_back(dep->asset_uid + ":" + *dep->db);
    }
    // An empty database outweighs an unreadable one. With counts of 12, 0 and none, the gate fails
    // and names only the second database.
    if (!empty.empty())
        return with_evidence(GateResult::make(probe, GateStatus::failed, "DB schema present (≥1 table)",
                                              fmt::format("empty: {}", quoted_list(empty))),
                             "volume present but schema not initialised");
    if (all_read) return GateResult::make(probe, GateStatus::ok, "route 2xx/3xx AND schema present", "ready");
    return GateResult::make(probe, GateStatus::degraded, "route 200 AND schema present",
                            "route ok; schema unverifiable");
}

// Looks for proof in three steps: the socket can be used, the log shows no provider error, and a
// labelled container's route is served. The first two can fail the gate at once, without the wait
// for routes.
GateResult provider_alive_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env) {
    const std::string probe = "traefik.provider.docker";
    const auto socket = provider_socket_usable(*env.docker, target.container);
    if (!socket)
        return GateResult::make(probe, GateStatus::indeterminate, "provider docker vivo", "docker exec/inspect falhou");
    if (!*socket)
        return with_evidence(GateResult::make(probe, GateStatus::failed,
                                              "/var/run/docker.sock legível+gravável dentro do container",
                                              "socket ausente ou sem permissão"),
                             "providers.docker não consegue abrir o socket — nada será descoberto");

    std::string logs;
    try {
        logs = env.docker->container_logs(target.container, 200);
    } catch (const kl::Error&) {
        // No log to read: the routers below still decide.
    }
    // Without a readable log the text is empty, no line matches, and the check moves on to the
    // routers.
    if (auto line = provider_error_in_log(logs))
        return with_evidence(GateResult::make(probe, GateStatus::failed, "sem erro do provider docker no log",
                                              "provider error"),
                             std::move(*line));

    const auto hosts = labelled_router_hosts(*env.docker, target.container);
    // With no labelled container there is no route to test, so the gate passes on the socket and
    // the log alone and says so in its text.
    if (hosts.empty())
        return GateResult::make(probe, GateStatus::ok, "socket alcançável, sem erro de provider",
                                "socket ok, log limpo (roteamento não provado: nenhum container rotulado)");
    const auto deadline = deadline_after(env, settings.ingress_wait_secs);
    // One routed host is enough here, unlike in ingress_routing_gate: the question is whether the
    // proxy discovers containers, not whether each application works.
    while (true) {
        std::size_t routed = 0;
        bool unreachable = false;
        for (const auto& host : hosts) {
            auto code = http_probe("http", 80, "/", host);
            if (!code)
                unreachable = true;
            else if (*code != 404)
                ++routed;
        }
        if (routed > 0)
            return GateResult::make(probe, GateStatus::ok, "router de container rotulado servido em :80",
                                    fmt::format("{}/{} host(s) roteado(s)", routed, hosts.size()));
        if (env.now() < deadline) {
            env.sleep(env.waits.route_poll);
            continue;
        }
        // Reached only when no host was routed. A host that gave no answer leaves open whether its
        // router exists, so the result is indeterminate, not failed.
        if (unreachable)
            return GateResult::make(probe, GateStatus::indeterminate, "router servido em :80",
                                    "Traefik :80 inalcançável");
        return with_evidence(GateResult::make(probe, GateStatus::failed, "router de container rotulado servido em :80",
                                              fmt::format("404 para {} host(s) rotulado(s)", hosts.size())),
                             fmt::format("socket ok e log limpo, mas nenhum router descoberto: {}",
                                         quoted_list(hosts)));
    }
}

// Walks resolver, Certificates, then each certificate's domain, and collects main and sans into
// one set. None means that the text is not JSON. JSON of another shape gives an empty set, which
// cert_issued_gate reports as pending names.
std::optional<std::set<std::string>> acme_store_domains(std::string_view text) {
    const auto doc = kl::parse_json_or_discarded(text);
    if (doc.is_discarded()) return std::nullopt;
    std::set<std::string> names;
    if (!doc.is_object()) return names;
    for (const auto& [resolver, value] : doc.items()) {
        if (!value.is_object()) continue;
        auto certs = value.find("Certificates");
        // A resolver without an array of certificates, for instance one that holds null because
        // nothing has been issued, adds no names and does not stop the walk.
        if (certs == value.end() || !certs->is_array()) continue;
        for (const auto& cert : *certs) {
            const auto main = nlohmann::json::json_pointer("/domain/main");
            // Presence and type are tested before the value is taken, as at() and get() would
            // throw on a certificate of another shape.
            if (cert.contains(main) && cert.at(main).is_string()) names.insert(cert.at(main).get<std::string>());
            const auto sans = nlohmann::json::json_pointer("/domain/sans");
            if (cert.contains(sans) && cert.at(sans).is_array())
                for (const auto& san : cert.at(sans))
                    if (san.is_string()) names.insert(san.get<std::string>());
        }
    }
    return names;
}

// Returns the first matching line. The word docker is looked for in any case, but the messages
// must match exactly. Both are needed, so the same error from another provider, on a line that
// does not mention docker, is passed over.
std::optional<std::string> provider_error_in_log(std::string_view log) {
    for (std::string_view line : lines_of(log)) {
        if (!contains(ascii_lower(line), "docker")) continue;
        if (!contains_any(line, {"Provider error, retrying",
                                 "Failed to retrieve information of the docker client and server host",
                                 "Cannot connect to the Docker daemon", "Failed to list containers for docker",
                                 "Provider connection error"}))
            continue;
        // Colours are removed only from the line that is returned. The copy into a string is made
        // while the stripped temporary still exists.
        return std::string(kl::trim_unicode_whitespace(strip_colour_codes(line)));
    }
    return std::nullopt;
}

// Cuts the names out of each Host(...) in a Traefik rule, in order and with duplicates kept.
// "Host(`a`, `b`) && PathPrefix(`/x`)" gives a and b.
std::vector<std::string> extract_rule_hosts(std::string_view rule) {
    std::vector<std::string> hosts;
    std::size_t pos = 0;
    while (true) {
        const auto open = rule.find("Host(", pos);
        if (open == std::string_view::npos) break;
        // The 5 is the length of "Host(". In the example above open is 0 and close is 13, so the 8
        // characters from position 5 are split at the comma. A bracket that is not closed ends the
        // scan, and the hosts found before it are kept.
        const auto close = rule.find(')', open + 5);
        if (close == std::string_view::npos) break;
        for (std::string_view piece : split_at(rule.substr(open + 5, close - open - 5), ',')) {
            piece = kl::trim_unicode_whitespace(piece);
            while (!piece.empty() && piece.front() == '`') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == '`') piece.remove_suffix(1);
            while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
            // Trimmed a second time because the blanks inside the quotes come to light only once
            // these are gone.
            piece = kl::trim_unicode_whitespace(piece);
            // A pattern with "*" names no single host that a probe could ask for, so it is left
            // out, as are empty pieces.
            if (!piece.empty() && !contains(piece, "*")) hosts.emplace_back(piece);
        }
        pos = close + 1;
    }
    return hosts;
}

// The component prefix keeps the gates of several components apart: component "api" gives
// "api:cert_issued", and none gives "cert_issued". The probe name is not carried over.
observe::GateRecord gate_record(GateId gate, const GateResult& result, const std::optional<std::string>& component) {
    observe::GateRecord record;
    record.gate = component ? fmt::format("{}:{}", *component, gate_name(gate)) : std::string(gate_name(gate));
    record.status = std::string(gate_status_name(result.status));
    record.expected = result.expected;
    record.actual = result.actual;
    record.evidence = result.evidence;
    return record;
}

}  // namespace kl::deploy
