#pragma once
// The rendered description of one container. Every container step after
// rendering reads only this record: creation, the plan's print, the spec
// hash, the preflight and the datadir-collision guard never go back to the
// template. Its serialized form (member order and omissions from the one
// field table) is both what the plan prints and what the hash digests, so
// the two cannot drift apart.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::deploy {

struct ContainerSpec {
    std::string image;
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> labels;
    std::vector<std::string> networks;  // the first is the one the container is created on
    std::map<std::string, std::vector<std::string>> network_aliases;  // network -> DNS aliases
    std::vector<std::string> volumes;  // "<host side>:<container path>[:ro]"
    std::vector<std::string> ports;    // "<port>:<port>[/udp]"
    // The first element replaces the image's entrypoint; the others follow the image.
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::vector<std::string>> command;  // serialized as null when unset
    std::optional<std::string> restart_policy;  // "no", "always", "on-failure", "unless-stopped"
    std::optional<std::string> network_mode;
    std::optional<std::string> ip;  // fixed address on the first network
    std::vector<std::string> dns;
    std::vector<std::string> tmpfs;  // "<path>" or "<path>:size=<size>"
    std::optional<std::string> user;
    std::vector<std::string> cap_add;
    std::vector<std::string> health_flags;  // flag, value, flag, value, ...
    // Container paths of rendered configuration files; never serialized.
    std::vector<std::string> config_file_mounts;

    friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};
KL_DECLARE_RECORD(ContainerSpec);

// One mount a set of specs will make, as the preflight and the
// datadir-collision guard look at it.
struct PlannedMount {
    std::string container;  // the spec's name
    std::string target;     // text after the volume entry's first ':'
    std::string source;     // text before it
    bool named_volume = false;  // source non-empty and starting with neither '/' nor '.'

    friend bool operator==(const PlannedMount&, const PlannedMount&) = default;
};

// The serialized form: compact (what the hash digests) or indented by two
// spaces (what the plan prints). Maps in ascending byte order of their keys.
std::string container_spec_json(const ContainerSpec& spec, bool pretty = false);

// A copy whose texts (env values, label values, command, entrypoint, health
// flags, ...) have every known secret value of 4 bytes or more replaced by
// "***", for anything shown to the operator. Keys are kept as they are.
ContainerSpec masked_spec(const ContainerSpec& spec, const std::vector<std::string>& secrets);

// "sha256:<64 hex>" of the compact serialized form.
std::string hash_rendered_spec(const ContainerSpec& spec);
// "sha256-set:<64 hex>" of each spec's hash followed by a line feed, in the
// order given: the same specs in another order hash differently.
std::string hash_rendered_spec_set(const std::vector<ContainerSpec>& specs);

// What a deploy record keeps: the hash of the only spec, or the set hash
// when the deploy rendered several.
std::string record_spec_hash(const std::vector<ContainerSpec>& specs);

// The mounts of `specs`, in spec order and volume order. An entry without ':'
// and one whose target is a config_file mount of its spec are left out.
std::vector<PlannedMount> planned_host_mounts(const std::vector<ContainerSpec>& specs);

}  // namespace kl::deploy
