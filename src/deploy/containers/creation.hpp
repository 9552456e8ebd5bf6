#pragma once
// One rendered container spec made real: a stopped leftover of the same name
// removed, its networks made sure of (each noted as a "network_missing"
// automatic correction), created on its first network, connected to the
// others and started. And the same spec shown to the operator: its JSON
// and, for a plan, the docker command it stands for.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
struct ContainerCreate;
}  // namespace kl::docker

namespace kl::deploy {

struct ContainerSpec;

struct CreatedContainer {
    std::string container_id;
    // The networks the automatic correction created in this call, in the
    // order of the spec's networks.
    std::vector<std::string> created_networks;
};

// The creation request of a spec: the same texts, field for field.
docker::ContainerCreate creation_request(const ContainerSpec& spec);

// Throws "auto-correção `network_missing` falhou para `<network>`:
// <detail>", or Docker's refusal of the create, of a network connection or
// of the start. A container Docker created is never removed here: after a
// refused connection or start it is left stopped, under its name.
CreatedContainer create_and_start_container(docker::Runtime& docker, const ContainerSpec& spec);

// The spec's JSON (two-space indent) and, when `would_run`, an empty line,
// "WOULD RUN:" and the equivalent `docker run -d` text with its continuation
// marks, then one `docker network connect` line per further network. Every
// value of `secrets` is masked in both.
std::string rendered_spec_text(const ContainerSpec& spec, bool would_run, const std::vector<std::string>& secrets);
// rendered_spec_text to `out` (the run's stdout); never fails: an unwritable
// stdout is not the deploy's failure, and is told on `err`.
void print_rendered_spec(const ContainerSpec& spec, bool would_run, const std::vector<std::string>& secrets,
                         const std::function<void(std::string_view)>& out,
                         const std::function<void(std::string_view)>& err);

}  // namespace kl::deploy
