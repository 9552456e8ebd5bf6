#pragma once
// Reading Traefik's ACME store (acme.json) as the deploy's store guard sees
// it: a JSON object with one member per certificate resolver.

#include <cstdint>
#include <string_view>

namespace kl::deploy {

// The number of entries in the "Certificates" arrays of all resolvers; 0 when
// the text is not JSON or not an object. Members that are not objects, and
// "Certificates" values that are not arrays, count nothing. Never fails.
std::uint64_t count_acme_certificates(std::string_view text);

}  // namespace kl::deploy
