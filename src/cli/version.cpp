/*
 * Defines the version string; the included header's extern gives this const external linkage.
 */
#include "cli/version.hpp"

namespace kl::cli {
const char* const kVersion = "0.67.0";
}
