#pragma once
// The readings of one container that the instance inspections (status,
// verify, snapshot, recovery) take, and the two container listings of the
// snapshot. On the command line each is one docker run with the Go template
// below; the Engine API renders the same text from the inspect document or
// the container listing, so both back-ends answer alike.

#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {

enum class InspectReading {
    state_status,              // {{.State.Status}}
    health_status,             // {{.State.Health.Status}}
    status_mounts,             // Type|Name|Destination|Source, each followed by a blank
    network_names,             // the attached networks' names, each followed by a blank
    port_bindings,             // <port>/<proto>=<first host port>, each followed by a blank
    config_image,              // {{.Config.Image}}
    env_lines,                 // one Config.Env entry per line
    networks_and_healthcheck,  // {{json .NetworkSettings.Networks}}<tab>{{json .Config.Healthcheck}}
    mount_lines,               // Type|Name|Source|Destination|RW, one mount per line
    port_lines,                // what `docker port <name>` prints
    labels_json,               // {{json .Config.Labels}}: every label whole
};

// The `docker inspect --format` template of a reading (port_lines has none).
std::string_view inspect_template(InspectReading reading);

// What one reading gave: whether it succeeded (docker exited 0, the engine
// knew the container), and its output and error text, decoded as UTF-8 and
// trimmed.
struct Reading {
    bool success = false;
    std::string out;
    std::string err;
};

enum class ContainerListing {
    managed,  // kl_managed=true only: name, kl_kingdom, kl_type, state, image
    all,      // every container: name, state, image, kl_managed
};

// The `docker ps -a` arguments of a listing; its output has one line per
// container, the fields separated by tabs.
std::vector<std::string> listing_args(ContainerListing listing);

}  // namespace kl::docker
