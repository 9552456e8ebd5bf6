#include "self_update/release.hpp"

#include <fmt/format.h>

namespace kl::self_update {

std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "powerpc64le";
#elif defined(__s390x__)
    return "s390x";
#else
#error "name this build target's architecture for release URLs"
#endif
}

std::string release_url(const std::optional<std::string>& url, std::string_view channel) {
    bool rc = channel == "rc";
    if (!url) {
        return rc ? fmt::format("{}/{}/rc/{}", kDefaultReleaseBase, architecture(), kProductName)
                  : fmt::format("{}/{}/{}", kDefaultReleaseBase, architecture(), kProductName);
    }
    std::string_view base = *url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return rc ? fmt::format("{}/rc/{}", base, kProductName) : fmt::format("{}/{}", base, kProductName);
}

std::string signature_url(std::string_view release_url) { return fmt::format("{}.minisig", release_url); }

std::string separator_line() {
    std::string line;
    for (int i = 0; i < 60; ++i) line += "\u2550";
    return line;
}

}  // namespace kl::self_update
