/*
 * Holds a species to core's path-component rule first, then to lowercase ASCII letters, digits and
 * dashes; the reference returned is the argument's own, so it lives no longer.
 */
#include "templates/species.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"

namespace kl::templates {

const std::string& check_species(const std::string& species) {
    kl::safe_component(species, "species");
    bool fits = species.front() >= 'a' && species.front() <= 'z';
    for (char c : species) fits = fits && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!fits)
        throw Error(fmt::format("invalid species {}: must match ^[a-z][a-z0-9-]*$", kl::debug_quoted(species, '`')));
    return species;
}

}  // namespace kl::templates
