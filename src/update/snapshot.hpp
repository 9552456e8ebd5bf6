#pragma once
// A container's configuration as read back from Docker one field at a time,
// enough to create it again: what upgrade and update recreate a deployment
// from. What this reading leaves out (health check, entry point, user,
// resource limits) a recreated container does not get.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/yaml_value.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::manifest {
enum class VolumeType;
}

namespace kl::update {

struct ContainerSnapshot {
    std::string name;
    std::string image;
    std::string status;
    // The first network the container is attached to, "bridge" when none.
    std::string network;
    // Published ports: "PORT/PROTO=HOSTIP:HOSTPORT" tokens separated by a
    // blank, from the first host binding of each port.
    std::string port_bindings;
    // (volume name or host path, destination), in Docker's order.
    std::vector<std::pair<std::string, std::string>> mounts;
    std::vector<std::string> env;  // "KEY=VALUE" as Docker reports them
    // In Docker's order (ascending key); a value may hold "=".
    std::vector<std::pair<std::string, std::string>> labels;
    std::string restart_policy;
    std::vector<std::string> command;
    bool operator==(const ContainerSnapshot&) const = default;
};

struct TypedMount {
    std::string kind;         // "volume", "bind", "tmpfs", ...
    std::string source;       // the volume name of a volume, else the host path; may be empty
    std::string destination;  // inside the container
    bool read_write = false;
    bool operator==(const TypedMount&) const = default;
};

// The Go template of one mount per line: type|name|source|destination|rw.
inline constexpr std::string_view kMountLineTemplate =
    "{{range .Mounts}}{{.Type}}|{{.Name}}|{{.Source}}|{{.Destination}}|{{.RW}}\n{{end}}";

// Throws kl::Error "Container '<name>' not found" when Docker knows no such
// container, and Docker's own error when it cannot be asked.
ContainerSnapshot inspect_container_snapshot(docker::Runtime& docker, const std::string& name);
// The mounts of a container, tmpfs included (with an empty source).
std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name);

// Readers of the inspect output; each gives nothing for a line it cannot read.
std::optional<std::pair<std::string, std::string>> parse_mount_line(std::string_view line);
std::vector<TypedMount> parse_typed_mounts(std::string_view output);
std::string parse_first_network(std::string_view output);
std::vector<std::pair<std::string, std::string>> parse_label_lines(std::string_view output);
// Lines split at "\n" (a CR before it dropped, a last line without "\n"
// counted); empty lines are kept.
std::vector<std::string> split_lines(std::string_view text);

// "KEY=VALUE" cut at its first "="; nothing without "=".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text);
// The elements after the first, joined with one blank.
std::string join_args_after_first(const std::vector<std::string>& args);

// One step through an inputs map: the next key at or after `it` that looks
// like an environment variable name (A-Z, 0-9, "_", not empty) and whose
// value, tags removed, is neither null nor an empty string; `it` is left
// after it. Nothing when the map is exhausted.
std::optional<std::string> next_env_style_input_key(const std::map<std::string, records::YamlValue>& inputs,
                                                    std::map<std::string, records::YamlValue>::const_iterator& it);

// "named", "bind", "tmpfs".
std::string_view volume_type_display(manifest::VolumeType type);

}  // namespace kl::update
