/*
 * Asks the docker command line which container runs Traefik and what arguments and binds it has.
 * Both queries go through one helper that applies the timeout and the exit policy, and both ask
 * for tab-separated fields, which are split here. An absent result from the helper is passed up
 * unchanged, so callers can tell a failed query from one that found empty lists.
 */
#include "deploy/observe/traefik_container.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace kl::deploy {

namespace {

// A docker command line that hangs (an engine that does not answer) must not
// hold up a sync run or a deploy: the lookup then finds nothing.
constexpr std::chrono::seconds kDockerTimeout{30};

// Matches anywhere in the text and ignores ASCII case, so "my-Traefik-1" counts.
bool contains_traefik(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("traefik") != std::string::npos;
}

// Returns the standard output as valid UTF-8. With any policy but must_succeed, the output of a
// command that exited with an error is still used.
std::optional<std::string> docker_output(const std::string& docker_program, std::vector<std::string> args,
                                         DockerExit exit) {
    ProcessSpec spec;
    spec.argv.push_back(docker_program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = kDockerTimeout;
    ProcessResult result;
    try {
        result = run_process(spec);
    } catch (const Error&) {
        // A docker that cannot be started means no Traefik can be seen.
        return std::nullopt;
    }
    // Tested before the exit policy, so what a timed-out command managed to print is discarded
    // under either policy.
    if (result.timed_out) return std::nullopt;
    if (exit == DockerExit::must_succeed && !result.success()) return std::nullopt;
    return utf8_lossy(result.out);
}

}  // namespace
// Expects one "name, tab, image" line per container and returns the name from the first line where
// either part mentions Traefik. A line "proxy\ttraefik:v3" gives "proxy".
std::optional<std::string> traefik_container_in(std::string_view ps_output) {
    std::size_t start = 0;
    while (start < ps_output.size()) {
        std::size_t nl = ps_output.find('\n', start);
        std::string_view line = ps_output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Moves on before the line is examined. The `continue` below would otherwise read the same
        // line forever.
        start = nl == std::string_view::npos ? ps_output.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, tab);
        if (contains_traefik(line.substr(tab + 1)) || contains_traefik(name)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> find_traefik_container(const std::string& docker_program, DockerExit exit) {
    auto out = docker_output(docker_program, {"ps", "--format", "{{.Names}}\t{{.Image}}"}, exit);
    if (!out) return std::nullopt;
    return traefik_container_in(*out);
}

// Gives one inner list per tab-separated part of `format`, in the same order. A part that is not a
// JSON array leaves an empty list rather than being dropped, so callers can rely on positions.
// Splitting on tabs before parsing works because JSON writes a tab inside a string as an escape.
std::optional<std::vector<std::vector<std::string>>> inspect_text_arrays(const std::string& docker_program,
                                                                         const std::string& container,
                                                                         const std::string& format,
                                                                         DockerExit exit) {
    auto out = docker_output(docker_program, {"inspect", "--format", format, container}, exit);
    if (!out) return std::nullopt;
    std::string_view text = trim_unicode_whitespace(*out);
    std::vector<std::vector<std::string>> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = text.find('\t', start);
        const std::string_view part = text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        std::vector<std::string>& texts = parts.emplace_back();
        // With exceptions off, text that does not parse gives a discarded value, for which
        // is_array() is false.
        const auto value = nlohmann::json::parse(part, nullptr, /*allow_exceptions=*/false);
        if (value.is_array())
            for (const auto& item : value)
                if (item.is_string()) texts.push_back(item.get<std::string>());
        // Tested after the part is stored, so the last part is kept and even empty output yields
        // one empty list.
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return parts;
}

std::optional<TraefikMounts> inspect_traefik(const std::string& docker_program, const std::string& container,
                                             DockerExit exit) {
    const auto parts = inspect_text_arrays(
        docker_program, container, "{{json .Config.Cmd}}\t{{json .Args}}\t{{json .HostConfig.Binds}}", exit);
    if (!parts) return std::nullopt;
    TraefikMounts found;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        // Parts 0 and 1 are .Config.Cmd and .Args, both sources of arguments; part 2 is the binds.
        // A field docker prints as null adds nothing.
        auto& into = i < 2 ? found.args : found.binds;
        into.insert(into.end(), (*parts)[i].begin(), (*parts)[i].end());
    }
    return found;
}

}  // namespace kl::deploy
