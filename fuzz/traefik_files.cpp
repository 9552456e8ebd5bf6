// Traefik's files are outside input: a dynamic-configuration document, an
// ACME store and the header of a managed file read or fail with kl::Error,
// and nothing else.

#include <string_view>

#include "core/error.hpp"
#include "edgewarden-core/acme.hpp"
#include "edgewarden-core/dynamic.hpp"
#include "edgewarden-core/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)kl::edgewarden::read_dynamic_config(text);
    } catch (const kl::Error&) {
    }
    try {
        (void)kl::edgewarden::read_acme_file(text);
    } catch (const kl::Error&) {
    }
    (void)kl::edgewarden::parse_managed_header(text);
    return 0;
}
