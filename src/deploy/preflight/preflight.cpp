/*
 * Asks the Docker host what could make a deploy fail or do damage, and turns the answers into
 * findings in one shared vector. run_host_checks runs four checks in a fixed order, each appending
 * what it finds; a listing that fails becomes a warning, and the next check still runs. Operator
 * flags decide whether a problem blocks or is only marked as overridden. The report and the abort
 * message are both built from that vector, the first sorted by code, the second in the order
 * found.
 */
#include "deploy/preflight/preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/preflight/datadir_guard.hpp"
#include "docker/common.hpp"

namespace kl::deploy {

namespace {

// Shared by the checks that could not run, whichever they were; the message tells them apart. Such
// a finding is a warning, so it does not abort the deploy.
constexpr std::string_view kSkipped = "preflight_check_skipped";

PreflightFinding warning(std::string code, std::string message, std::optional<std::string> detail = std::nullopt) {
    return {std::move(message), std::move(detail), std::move(code), PreflightSeverity::warning, false};
}

// A problem the operator may wave through with a flag: blocking with the
// flag's hint, or an overridden warning without it.
PreflightFinding escapable(std::string code, std::string message, bool allowed, std::optional<std::string> hint) {
    // An allowed problem stays in the list as a warning, and the `true` here is what makes the
    // report label it OVERRIDDEN. The hint goes, because the flag it suggests has already been
    // given.
    if (allowed) return {std::move(message), std::nullopt, std::move(code), PreflightSeverity::warning, true};
    return {std::move(message), std::move(hint), std::move(code), PreflightSeverity::blocking, false};
}

// A decimal port, one leading '+' allowed.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the sum small: v is at most 65535 before the next step,
        // so it cannot pass 655359 and never wraps. "65536" reaches 6553, then 65536, and is
        // rejected.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// A container on the host's network has no port mappings or networks of its own to set up, so the
// port and network checks both pass over it.
bool on_host_network(const ContainerSpec& spec) { return spec.network_mode && *spec.network_mode == "host"; }

void check_datadirs(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                    std::string_view instance_uid, const PreflightFlags& flags, kl::docker::Runtime& runtime) {
    const std::vector<PlannedMount> planned = planned_host_mounts(specs);
    if (planned.empty()) return;
    std::vector<HostContainer> host;
    // Failing to read the host is only a warning here. check_datadir_collision treats the same
    // failure as an error, so the deploy does not go on to create containers unchecked.
    try {
        host = inspect_host_containers(runtime);
    } catch (const kl::Error& e) {
        findings.push_back(warning(std::string(kSkipped), "datadir-collision check could not run", chain_text(e)));
        return;
    }
    // At most one finding comes from this check, as the search stops at the first collision. It
    // carries no hint because the message already names the flag.
    if (auto collision = find_datadir_collision(planned, host, instance_uid))
        findings.push_back(escapable("datadir_collision", datadir_collision_message(*collision),
                                     flags.allow_datadir_collision, std::nullopt));
}

void check_ports(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                 const PreflightFlags& flags, kl::docker::Runtime& runtime) {
    std::vector<std::pair<std::string, std::uint16_t>> pairs;
    for (const ContainerSpec& spec : specs) {
        if (on_host_network(spec)) continue;
        for (const std::string& mapping : spec.ports)
            if (auto port = host_port_of_mapping(mapping)) pairs.emplace_back(spec.name, *port);
    }
    // Specs that publish no fixed host port end the check before Docker is asked.
    if (pairs.empty()) return;
    std::vector<PublishedPortsRow> rows;
    try {
        rows = runtime.published_ports();
    } catch (const kl::Error& e) {
        findings.push_back(warning(std::string(kSkipped), "port-in-use check could not run", chain_text(e)));
        return;
    }
    // Names of all specs are exempt, not just the one publishing the port. When 8080 moves from
    // `web` to `api` within one deploy, the running `web` is therefore no conflict for `api`.
    const std::vector<std::string> own = own_container_names(specs);
    for (const auto& [container, port] : pairs) {
        for (const PublishedPortsRow& row : rows) {
            if (std::find(own.begin(), own.end(), row.name) != own.end()) continue;
            // Binary search relies on the ascending order that PublishedPortsRow promises; an
            // unsorted row could hide a conflict.
            if (!std::binary_search(row.ports.begin(), row.ports.end(), port)) continue;
            findings.push_back(escapable(
                "port_in_use",
                fmt::format("porta {} já está publicada pelo container `{}` — o deploy de `{}` também publicaria essa "
                            "porta no host, colisão de bind (`docker run` falharia com \"port is already "
                            "allocated\", ou pior, um dos dois nunca chegaria a bindar de verdade)",
                            port, row.name, container),
                flags.allow_port_conflict, "use --allow-port-conflict para prosseguir mesmo assim"));
        }
    }
}

void check_networks(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                    kl::docker::Runtime& runtime) {
    std::set<std::string> existing;
    try {
        const std::vector<std::string> names = runtime.network_names();
        existing.insert(names.begin(), names.end());
    } catch (const kl::Error& e) {
        findings.push_back(warning(std::string(kSkipped), "network check could not run", chain_text(e)));
        return;
    }
    std::set<std::string> seen;
    for (const ContainerSpec& spec : specs) {
        if (on_host_network(spec)) continue;
        for (const std::string& network : spec.networks) {
            // The insert comes first so that a name is judged once: two specs sharing a missing
            // `backend` give one warning. It never blocks, since the apply creates the network.
            if (!seen.insert(network).second || existing.count(network)) continue;
            findings.push_back(warning("network_will_be_created",
                                       fmt::format("network `{}` não existe no host — será criada automaticamente "
                                                   "durante o apply (idempotente, mesmo comportamento de "
                                                   "`ensure_network` hoje)",
                                                   network)));
        }
    }
}

void check_images(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                  const PreflightFlags& flags, kl::docker::Runtime& runtime) {
    // A single warning covers the whole check, and local images are not looked up either.
    if (flags.offline) {
        findings.push_back(warning(std::string(kSkipped),
                                   "image-availability check skipped (--offline): cannot confirm the registry has "
                                   "the image"));
        return;
    }
    std::set<std::string> seen;
    for (const ContainerSpec& spec : specs) {
        // The order of the two tests matters: an image named by several specs is looked up, and if
        // need be pulled, only the first time.
        if (!seen.insert(spec.image).second || image_exists_locally(runtime, spec.image)) continue;
        std::string error;
        try {
            // Three outcomes: no value means the pull worked and the image is now on the host, a
            // text is Docker's refusal, and an exception means the command could not be carried
            // out. The last two both end up in `error` and yield the same finding.
            const std::optional<std::string> refusal =
                kl::docker::invoking(fmt::format("failed to invoke `docker pull {}` during preflight", spec.image),
                                     fmt::format("`docker pull {}` failed", spec.image),
                                     [&] { return runtime.pull(spec.image); });
            if (!refusal) continue;
            error = *refusal;
        } catch (const kl::Error& e) {
            error = chain_text(e);
        }
        findings.push_back(escapable(
            "image_unavailable",
            fmt::format("imagem `{}` não está presente localmente, e não foi possível confirmá-la no registry: {}",
                        spec.image, error),
            flags.allow_missing_image,
            "use --allow-missing-image para prosseguir mesmo assim (o `docker run` vai falhar de qualquer forma se a "
            "imagem realmente não existir em lugar nenhum)"));
    }
}

}  // namespace

void run_host_checks(std::vector<PreflightFinding>& findings, const std::vector<ContainerSpec>& specs,
                     std::string_view instance_uid, const PreflightFlags& flags, kl::docker::Runtime& runtime) {
    // The order here is the order in which preflight_abort_message lists blocking problems.
    check_datadirs(findings, specs, instance_uid, flags, runtime);
    check_ports(findings, specs, flags, runtime);
    check_networks(findings, specs, runtime);
    check_images(findings, specs, flags, runtime);
}

// Stands in for all four checks at once, with the render's error chain as the detail.
PreflightFinding render_failed_finding(const kl::Error& error) {
    return warning(std::string(kSkipped),
                   "datadir/port/network/image checks could not run: preflight-only spec render failed",
                   chain_text(error));
}

PreflightFinding need_match_finding(std::string_view need, NeedMatchProblem problem, std::string_view error_text) {
    switch (problem) {
        case NeedMatchProblem::ambiguous:
        case NeedMatchProblem::pin_not_found:
        // The error text goes into the message rather than the detail, because the abort message
        // prints no details. No flag is consulted, so these three always block.
        case NeedMatchProblem::species_not_allowed: {
            const char* code = problem == NeedMatchProblem::ambiguous       ? "ambiguous_asset_match"
                               : problem == NeedMatchProblem::pin_not_found ? "asset_pin_not_found"
                                                                            : "asset_pin_species_not_allowed";
            return {fmt::format("need `{}`: {}", need, error_text), std::nullopt, code, PreflightSeverity::blocking,
                    false};
        }
        case NeedMatchProblem::other: break;
    }
    return warning(std::string(kSkipped), fmt::format("need `{}`: could not verify asset match before deploying", need),
                   std::string(error_text));
}

std::optional<std::uint16_t> host_port_of_mapping(std::string_view mapping) {
    const std::vector<std::string_view> parts = split_at(mapping.substr(0, mapping.find('/')), ':');
    if (parts.size() == 2) return read_port(parts[0]);
    if (parts.size() == 3) return read_port(parts[1]);
    return std::nullopt;
}

std::vector<std::string> own_container_names(const std::vector<ContainerSpec>& specs) {
    std::vector<std::string> out;
    for (const ContainerSpec& spec : specs) {
        out.push_back(spec.name);
        // The suffix must stay the same as the one find_datadir_collision tests, or the two checks
        // would disagree on which containers belong to the deploy.
        out.push_back(spec.name + "__old");
    }
    return out;
}

std::string render_preflight_report(const std::vector<PreflightFinding>& findings) {
    // Pointers avoid copying the findings and leave the caller's order alone; they stay valid
    // because the vector is not changed here.
    std::vector<const PreflightFinding*> blocking, others;
    for (const PreflightFinding& f : findings)
        (f.severity == PreflightSeverity::blocking ? blocking : others).push_back(&f);
    const auto by_code = [](const PreflightFinding* a, const PreflightFinding* b) { return a->code < b->code; };
    // Stability keeps findings with equal codes in the order found, so two port_in_use entries
    // stay in the order of the specs.
    std::stable_sort(blocking.begin(), blocking.end(), by_code);
    std::stable_sort(others.begin(), others.end(), by_code);
    std::string out;
    // Messages and details carry outside text (names read from the host or
    // an adoption record, Docker's own errors): echoed to a terminal, their
    // control characters are escaped; their own line breaks stay.
    const auto line = [&out](const PreflightFinding& f, std::string_view label) {
        out += fmt::format("  [{}] [{}] {}\n", label, f.code, kl::terminal_safe_lines(f.message));
        if (f.detail) out += fmt::format("             {}\n", kl::terminal_safe_lines(*f.detail));
    };
    for (const PreflightFinding* f : blocking) line(*f, "BLOCKING");
    for (const PreflightFinding* f : others) line(*f, f->overridden ? "OVERRIDDEN" : "warning");
    return out;
}

std::string preflight_abort_message(const std::vector<PreflightFinding>& findings) {
    std::string listed;
    std::size_t count = 0;
    for (const PreflightFinding& f : findings) {
        if (f.severity != PreflightSeverity::blocking) continue;
        // The separator is written before every entry but the first: `count++` yields 0 for that
        // one. The same counter then supplies the total.
        listed += fmt::format("{}[{}] {}", count++ ? "\n\n" : "", f.code, f.message);
    }
    // Deciding whether to abort is left to the caller: with no blocking finding this still returns
    // a text, with a count of 0.
    return fmt::format("deploy preflight found {} blocking problem(s) — aborting before any change was made (each has "
                       "its own escape flag — see `kestrolane deploy --help`):\n\n{}",
                       count, listed);
}

}  // namespace kl::deploy
