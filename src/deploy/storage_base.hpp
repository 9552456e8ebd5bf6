#pragma once
// Where one instance's data lives on the host: every user of instance data
// (specs, storage mounts, certificate copies, undeploy) derives it here so
// they agree on the same paths.

#include <string>
#include <string_view>

#include "roots/roots.hpp"

namespace kl::deploy {

// "<data root>/apps/<uid>" for an application, "<data root>/assets/<species>/<uid>"
// for every other archetype. The parts are joined as given (a data root
// ending in "/" gives a doubled "/"); the data root is resolved on each call.
std::string compute_storage_base(const kl::roots::Roots& roots, std::string_view archetype, std::string_view species, std::string_view instance_uid);

}  // namespace kl::deploy
