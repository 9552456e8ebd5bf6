/*
 * Supplies the default texts that the manifest structs' member initialisers call.
 */
#include "manifest/manifest_types.hpp"

namespace kl::manifest {

std::string default_restart_policy() { return "unless-stopped"; }
std::string default_port_protocol() { return "tcp"; }
std::string default_volume_mode() { return "rw"; }

}  // namespace kl::manifest
