/*
 * Builds the release address from the channel and an optional base, the signature address from
 * that, and the rule drawn around the screens.
 */
#include "self_update/release.hpp"

#include <fmt/core.h>

#include "core/arch.hpp"

namespace kl::self_update {

std::string_view architecture() { return kl::build_architecture(); }

std::string release_url(const std::optional<std::string>& url, std::string_view channel) {
    // The comparison is exact, so "RC" gets the stable layout.
    bool rc = channel == "rc";
    if (!url) {
        return rc ? fmt::format("{}/{}/rc/{}", kDefaultReleaseBase, architecture(), kProductName)
                  : fmt::format("{}/{}/{}", kDefaultReleaseBase, architecture(), kProductName);
    }
    // With channel "rc", a base of "host/dl//" gives "host/dl/rc/kestrolane"; no architecture is
    // inserted here.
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
