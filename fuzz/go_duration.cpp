// Any text read as a health-check duration is a duration of zero or more
// nanoseconds or a refusal; never a wrapped-around negative value.

#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "docker/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        if (kl::docker::api::parse_go_duration(text) < 0) std::abort();
    } catch (const kl::Error&) {
        // Not a duration, or out of range: refused.
    }
    return 0;
}
