// Docker's output texts as status, verify and recovery read them (port
// bindings, mount pieces and lines, the networks/health-check JSON pair) and
// the Engine API's rendering of an inspect document: none may crash, and
// every port read must be one Docker could print.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/commands/status.hpp"
#include "cli/commands/verify.hpp"
#include "core/error.hpp"
#include "docker/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& p : kl::cli::status::parse_port_bindings(text))
        if (p.accessible != p.host_port.has_value()) std::abort();
    kl::cli::status::parse_status_mounts(text);
    kl::cli::verify::parse_networks_and_healthcheck(text);
    if (auto m = kl::cli::verify::parse_mount_line(text); m && m->source.empty()) std::abort();
    for (int r = 0; r <= static_cast<int>(kl::docker::InspectReading::labels_json); ++r) {
        try {
            kl::docker::api::render_reading(text, static_cast<kl::docker::InspectReading>(r));
        } catch (const kl::Error&) {
            // Not an inspect document: refused, as it should be.
        }
    }
    return 0;
}
