/*
 * Finds the running Traefik container and reads its arguments and binds through the docker
 * runtime. Both questions go through one wrapper that turns an engine error and, on request, a
 * failed exit into no answer. The listing is scanned as lines of name, tab and image; the inspect
 * answer is a row of JSON arrays separated by tabs. The name found by the first step is what the
 * second one takes.
 */
#include "observe/traefik_container.hpp"

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "docker/runtime.hpp"
#include "core/json_text.hpp"

namespace kl::observe {

namespace {

bool contains_traefik(std::string_view text) {
    return ascii_lower(text).find("traefik") != std::string::npos;
}

// Docker's answer to one question of the lookup. An engine that cannot be
// asked, or does not answer within the runtime's limit, must not hold up a
// sync run or a deploy: the lookup then finds nothing.
template <class Ask>
std::optional<std::string> docker_output(Ask&& ask, DockerExit exit) {
    docker::Runtime::ProxyAnswer answer;
    try {
        answer = ask();
    } catch (const Error&) {
        return std::nullopt;
    }
    if (exit == DockerExit::must_succeed && !answer.success) return std::nullopt;
    return std::move(answer.out);
}

}  // namespace
std::optional<std::string> traefik_container_in(std::string_view ps_output) {
    std::size_t start = 0;
    while (start < ps_output.size()) {
        std::size_t nl = ps_output.find('\n', start);
        std::string_view line = ps_output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Moved on before the line is judged, so the `continue` below cannot loop on the same
        // line. A last line without a line feed sets `start` to the end and finishes the scan.
        start = nl == std::string_view::npos ? ps_output.size() : nl + 1;
        // Removes the carriage return of a CRLF line end, which would otherwise stay on the image.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, tab);
        if (contains_traefik(line.substr(tab + 1)) || contains_traefik(name)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> find_traefik_container(docker::Runtime& docker, DockerExit exit) {
    auto out = docker_output([&] { return docker.running_names_and_images(); }, exit);
    if (!out) return std::nullopt;
    return traefik_container_in(*out);
}

std::optional<std::vector<std::vector<std::string>>> inspect_text_arrays(docker::Runtime& docker,
                                                                         const std::string& container,
                                                                         bool with_binds, DockerExit exit) {
    auto out = docker_output([&] { return docker.command_and_binds(container, with_binds); }, exit);
    if (!out) return std::nullopt;
    std::string_view text = trim_unicode_whitespace(*out);
    std::vector<std::vector<std::string>> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = text.find('\t', start);
        const std::string_view part = text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // The slot is added before the part is parsed, so a part that is null or no JSON still
        // takes up its position. inspect_traefik depends on that, as it tells arguments from binds
        // by index alone.
        std::vector<std::string>& texts = parts.emplace_back();
        const auto value = kl::parse_json_or_discarded(part);
        if (value.is_array())
            for (const auto& item : value)
                if (item.is_string()) texts.push_back(item.get<std::string>());
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return parts;
}

std::optional<TraefikMounts> inspect_traefik(docker::Runtime& docker, const std::string& container,
                                             DockerExit exit) {
    const auto parts = inspect_text_arrays(docker, container, /*with_binds=*/true, exit);
    if (!parts) return std::nullopt;
    TraefikMounts found;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        // Parts 0 and 1 are the configured command and the arguments, joined in that order; from
        // part 2 on the texts are binds. The parts ["traefik"], ["--x"] and ["/a:/b"] give two
        // args and one bind.
        auto& into = i < 2 ? found.args : found.binds;
        into.insert(into.end(), (*parts)[i].begin(), (*parts)[i].end());
    }
    return found;
}

}  // namespace kl::observe
