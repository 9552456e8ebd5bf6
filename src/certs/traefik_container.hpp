#pragma once
// The running Traefik container as the certificate code finds it through a
// docker command line: the first `docker ps` line whose image or name
// mentions traefik; then its command line and binds from `inspect`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::certs {

// The container named by `docker ps --format "{{.Names}}\t{{.Image}}"`
// output: the first line whose image or name, ASCII lower-cased, contains
// "traefik". Lines without a tab are skipped.
std::optional<std::string> traefik_container_in(std::string_view ps_output);

// Runs `docker_program ps --format ...` and picks the container as above.
// Nothing when the program cannot be started, runs out of time or lists no
// such container (its exit status is not examined).
std::optional<std::string> find_traefik_container(const std::string& docker_program);

// Runs `docker_program inspect --format <format> <container>` and splits the
// trimmed output at tabs; each part that is a JSON array gives its text
// elements, every other part an empty list. Nothing when the program cannot
// be started or runs out of time.
std::optional<std::vector<std::vector<std::string>>> inspect_text_arrays(const std::string& docker_program,
                                                                         const std::string& container,
                                                                         const std::string& format);

}  // namespace kl::certs
