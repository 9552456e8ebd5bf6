// Traefik's files are outside input: a dynamic-configuration document, an
// ACME store and the header of a managed file read or fail with kl::Error,
// and nothing else. So do discovery's readings of docker: a `docker ps` row
// per line, and an inspected container whose name has no leading '/' and
// whose networks are in order.

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "edgewarden-core/acme.hpp"
#include "edgewarden-core/dynamic.hpp"
#include "edgewarden-core/snapshot.hpp"
#include "edgewarden/discovery.hpp"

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
    try {
        const auto rows = kl::edgewarden::read_container_rows(text);
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                                  (text.empty() || text.back() == '\n' ? 0 : 1);
        if (rows.size() != lines) std::abort();
    } catch (const kl::Error&) {
    }
    try {
        const auto details = kl::edgewarden::read_container_details(text);
        if (!details.name.empty() && details.name.front() == '/') std::abort();
        if (!std::is_sorted(details.networks.begin(), details.networks.end())) std::abort();
    } catch (const kl::Error&) {
    }
    return 0;
}
