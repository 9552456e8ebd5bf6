/*
 * Builds the callable that runs one docker command line on the host, and holds two helpers for
 * reading the text it prints. Each call picks a time limit from the command's first words, runs
 * the process and hands back its result, with the error text replaced when the limit ran out.
 */
#include "deploy/preflight/docker_command.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"

namespace kl::deploy {

namespace {

// A command run inside a container (a template's hook) takes as long as its
// work does; a network change gets a change's limit; a pull the pull's.
std::optional<std::chrono::milliseconds> time_limit(const std::vector<std::string>& args) {
    // `network create x` gets the change limit, `network ls` the query limit. Empty arguments and
    // a bare `network` also end at the query limit.
    const std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
    if (verb == "exec") return std::nullopt;
    if (verb == "pull") return docker::CallLimits::pull;
    if (verb == "network" && args.size() > 1 && args[1] != "inspect" && args[1] != "ls")
        return docker::CallLimits::change;
    return docker::CallLimits::query;
}

}  // namespace

DockerCommand host_docker_command() {
    return [](const std::vector<std::string>& args) {
        const std::optional<std::chrono::milliseconds> limit = time_limit(args);
        kl::ProcessSpec spec;
        spec.argv.push_back(docker::docker_bin());
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.timeout = limit;
        kl::ProcessResult r = kl::run_process(spec);
        // The message replaces whatever the command had written to its error output. The cast
        // drops fractions, so a limit of 1500 ms would read as 1 s.
        if (r.timed_out && limit)
            r.err = fmt::format("docker {} did not finish within {} s", args.empty() ? "" : args[0],
                                std::chrono::duration_cast<std::chrono::seconds>(*limit).count());
        return r;
    };
}

std::string trimmed_output(const std::string& bytes) {
    return std::string(kl::trim_unicode_whitespace(kl::utf8_lossy(bytes)));
}

// Empty pieces are kept: "a::b" gives "a", "", "b", and an empty text gives one empty piece. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace kl::deploy
