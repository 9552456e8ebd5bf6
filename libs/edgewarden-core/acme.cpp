#include "edgewarden-core/acme.hpp"

namespace kl::edgewarden {

// Each resolver's value is taken whole before it is typed, which is also
// what decides the wording of a record array that is too long.
AcmeFile read_acme_file(std::string_view json_text) { return records::read_json_buffered<AcmeFile>(json_text); }

}  // namespace kl::edgewarden
