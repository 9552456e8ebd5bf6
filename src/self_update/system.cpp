/*
 * Wraps the system's text for an errno value in a kl::Error.
 */
#include "self_update/system.hpp"

#include <system_error>

namespace kl::self_update {

kl::Error os_error(int err) { return kl::Error(std::error_code(err, std::generic_category()).message()); }

}  // namespace kl::self_update
