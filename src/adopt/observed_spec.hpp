#pragma once
// A container as `docker inspect` shows it, read into one plain record so
// that adoption and the deploy's guards never walk its JSON themselves. The
// reading never fails: a member that is missing or of another JSON type
// gives the default of its field.

#include <map>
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

struct ObservedSpec {
    std::string name;  // without Docker's leading '/'
    std::string image_repo;
    std::string image_tag;
    std::vector<ObservedMount> mounts;  // sorted by target (stable, byte order)
    std::map<std::string, std::string> labels;  // the members whose values are texts
    bool running = false;
    bool operator==(const ObservedSpec&) const = default;
};

// Repository and tag: the tag follows the last ':' after the last '/'
// ("registry:5000/app" has none), "latest" when there is no such ':'.
std::pair<std::string, std::string> split_image_ref(std::string_view reference);

// One element of the array `docker inspect` prints for containers.
ObservedSpec synthesize_spec_from_inspect(const nlohmann::json& inspect);

}  // namespace kl::adopt
