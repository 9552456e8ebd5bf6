#pragma once
// What a container listing's status text tells of a container's health.

#include <optional>
#include <string>
#include <string_view>

namespace kl::docker {

// The health a running container's listing row shows at the end of its
// status text ("Up 5 minutes (healthy)", "(health: starting)"), as both
// back-ends give it: the Engine API's `Status` and `docker ps`'s
// {{.Status}}; none when the container has no health check. The managed
// listing (ContainerListing::managed) ends each line with that text.
std::optional<std::string> listed_health(std::string_view status);

}  // namespace kl::docker
