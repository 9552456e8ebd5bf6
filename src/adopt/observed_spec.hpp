#pragma once
// A container as `docker inspect` shows it, read into one plain record so
// that adoption and the deploy's guards never walk its JSON themselves. The
// reading never fails: a member that is missing or of another JSON type
// gives the default of its field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kl::adopt {

enum class MountKind { bind, volume, tmpfs };

struct ObservedMount {
    std::string target;  // the path inside the container
    std::string source;  // host path of a bind or tmpfs, the name of a volume
    bool read_only = false;
    MountKind kind = MountKind::volume;
    bool operator==(const ObservedMount&) const = default;
};

struct ObservedPort {
    std::string protocol;  // "tcp", "udp", ...
    std::optional<std::uint16_t> host_port;  // the first binding's host port
    std::uint16_t container_port = 0;
    bool operator==(const ObservedPort&) const = default;
};

// By container port, then by protocol.
bool compare_observed_ports(const ObservedPort& a, const ObservedPort& b);

struct ObservedSpec {
    std::string name;  // without Docker's leading '/'
    std::string image_repo;
    std::string image_tag;
    std::vector<ObservedMount> mounts;  // sorted by target (stable, byte order)
    std::vector<std::string> networks;  // sorted
    std::vector<ObservedPort> ports;    // sorted by compare_observed_ports
    // As `docker run --restart` takes it ("on-failure:5"); none for "no".
    std::optional<std::string> restart;
    // The container's variables, less those the image sets to the same value.
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> labels;  // the members whose values are texts
    bool running = false;
    bool operator==(const ObservedSpec&) const = default;
};

// Repository and tag: the tag follows the last ':' after the last '/'
// ("registry:5000/app" has none), "latest" when there is no such ':'.
std::pair<std::string, std::string> split_image_ref(std::string_view reference);

// "/Config/Image" of one inspected container (the reference it was created
// from); empty when missing or not a text.
std::string config_image(const nlohmann::json& inspect);

// The string elements of "/Config/Env" of one inspected container or image;
// none when the member is missing or not an array.
std::vector<std::string> config_env(const nlohmann::json& inspect);

// One element of the array `docker inspect` prints for containers, and the
// "KEY=VALUE" environment of its image (empty when it could not be read).
ObservedSpec synthesize_spec_from_inspect(const nlohmann::json& inspect, const std::vector<std::string>& image_env = {});

}  // namespace kl::adopt
