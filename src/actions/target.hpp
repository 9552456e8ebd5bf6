#pragma once
// Which template a target names, and the action definitions it declares. A
// target is a container name, a species or an instance identifier; Docker's
// labels and names give its species, else the target stands for it.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "playbook/action_spec.hpp"

namespace kl::roots {
struct Roots;
}
namespace kl::api {
class ApiClient;
struct Config;
}  // namespace kl::api
namespace kl::docker {
class Runtime;
}

namespace kl::actions {

// Where the definitions come from: the server API or the templates directory.
enum class ActionSource { remote, local };

// Builds the server API client from the configuration (cli::ApiClientFactory
// has this shape).
using ClientFactory = std::function<api::ApiClient(const api::Config& config)>;

struct TargetTemplate {
    std::string species;
    std::vector<playbook::ActionSpec> actions;  // in template order
};

// The species of a target, asked of Docker through the runtime's docker
// command line: the
// `kl_type` label of a container of that name, else its `qvr.labels/species`
// label; else the same labels of the first container whose name starts with
// the target and "_"; else the text before the target's last "_" (one after
// its first character). Throws kl::Error "Could not determine species for
// container '<target>'" when none of these gives one, or the start error when
// docker cannot be started.
std::string detect_target_species(docker::Runtime& docker, const std::string& target);

// The target's species (the target itself when detection fails) and the
// definitions of its template:
// - remote: the server's template of the species; a reply listing versions
//   gives no actions, an item that does not read is left out. The errors of
//   building the client and of the request are raised unchanged.
// - local: the species' template in the configured templates directory,
//   written back as YAML and its `actions` read again; no template (or one
//   that does not load) gives no actions, actions that do not read again
//   throw kl::Error "Failed to read the actions of the template of `<species>`".
TargetTemplate resolve_target_template(docker::Runtime& docker, const std::string& target, const api::Config& config,
                                       const roots::Roots& roots, ActionSource source,
                                       const ClientFactory& client);

// Escapes every regular-expression meta character of `text` with a backslash,
// for a Docker name filter.
std::string escape_name_filter(const std::string& text);

}  // namespace kl::actions
