#pragma once
// A species names a template everywhere: file names in template
// directories and the cache, URL paths of the catalogue, container names.
// Every species that is about to become one of those passes this check first.

#include <string>

namespace kl::templates {

// Returns `species` when it is one path component (core's rule) and matches
// ^[a-z][a-z0-9-]*$; throws kl::Error "invalid species `...`: ..." otherwise.
const std::string& check_species(const std::string& species);

}  // namespace kl::templates
