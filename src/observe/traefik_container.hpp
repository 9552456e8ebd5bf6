#pragma once
// The running Traefik container as the docker command line shows it: the
// first `docker ps` line whose image or name mentions traefik, then its
// command line and binds from `docker inspect`, both asked of the runtime.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
}

namespace kl::observe {

// Whether a docker run that exited with a failure status still counts: the
// certificate export reads whatever it printed, the deploy's lookups do not.
enum class DockerExit { ignored, must_succeed };

// The container named by `docker ps --format "{{.Names}}\t{{.Image}}"`
// output: the first line whose image, else whose name, ASCII lower-cased,
// contains "traefik". Lines without a tab are skipped.
std::optional<std::string> traefik_container_in(std::string_view ps_output);

// Asks `docker` for the running containers' names and images
// (Runtime::running_names_and_images) and picks the container as above.
// Nothing when Docker cannot be asked, does not answer in time, fails where
// `exit` says it must not, or lists no such container.
std::optional<std::string> find_traefik_container(docker::Runtime& docker, DockerExit exit = DockerExit::ignored);

// Asks `docker` for the container's command, arguments and, `with_binds`,
// binds (Runtime::command_and_binds) and splits the trimmed answer at tabs;
// each part that is a JSON array gives its text elements, every other part
// an empty list. Nothing when Docker cannot be asked, does not answer in
// time or fails where `exit` says it must not.
std::optional<std::vector<std::vector<std::string>>> inspect_text_arrays(docker::Runtime& docker,
                                                                         const std::string& container,
                                                                         bool with_binds,
                                                                         DockerExit exit = DockerExit::ignored);

// Traefik's command-line arguments (configured command, then arguments) and
// its bind specifications.
struct TraefikMounts {
    std::vector<std::string> args;
    std::vector<std::string> binds;
};

// The arguments and binds of `container`, inspected as above.
std::optional<TraefikMounts> inspect_traefik(docker::Runtime& docker, const std::string& container,
                                             DockerExit exit = DockerExit::ignored);

}  // namespace kl::observe
