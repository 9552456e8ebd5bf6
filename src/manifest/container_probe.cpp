#include "manifest/container_probe.hpp"

#include <re2/re2.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"

namespace kl::manifest {

namespace {

using kl::docker::trim;

// The docker command line reports a missing object as "No such object",
// "No such container", "No such image", "no such volume", "network ... not found".
bool says_not_found(const std::string& err) {
    static const RE2 pattern(R"((?i)no such (object|container|image|volume|network)|network \S+ not found)");
    return RE2::PartialMatch(err, pattern);
}

std::optional<ProcessResult> run_docker(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv.push_back(kl::docker::docker_bin());
    for (auto& a : args) spec.argv.push_back(std::move(a));
    spec.timeout = std::chrono::seconds(60);
    try {
        return run_process(spec);
    } catch (const Error&) {
        return std::nullopt;  // docker cannot be started: the answer is "unknown"
    }
}

Presence presence_of(const std::optional<ProcessResult>& r) {
    if (!r) return Presence::unknown;
    if (r->success()) return Presence::present;
    if (!r->timed_out && says_not_found(r->err)) return Presence::absent;
    return Presence::unknown;
}

}  // namespace

ContainerProbe probe_container(const std::string& name) {
    // "--" keeps a name read from a file from being taken as an option.
    auto r = run_docker({"inspect", "--type", "container", "--format",
                         "{{.State.Status}}\t{{if .State.Health}}{{.State.Health.Status}}{{end}}", "--", name});
    ContainerProbe probe;
    probe.presence = presence_of(r);
    if (probe.presence == Presence::present) {
        const std::string& out = r->out;
        auto tab = out.find('\t');
        probe.status = trim(std::string_view(out).substr(0, tab));
        if (tab != std::string::npos) probe.health = trim(std::string_view(out).substr(tab + 1));
    }
    return probe;
}

Presence probe_volume(const std::string& name) { return presence_of(run_docker({"volume", "inspect", "--", name})); }

Presence probe_image(const std::string& reference) {
    return presence_of(run_docker({"image", "inspect", "--", reference}));
}

Presence probe_network(const std::string& name) {
    return presence_of(run_docker({"network", "inspect", "--", name}));
}

}  // namespace kl::manifest
