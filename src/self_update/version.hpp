#pragma once
// Versions as `--version` prints them ("kestrolane 0.67.0"), compared number
// by number, so that 10.67.0 is newer than 0.67.0 and 0.9.0 older than 0.10.0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::self_update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-" (release candidates: "rc.1"); a
    // version with them comes before the same version without.
    std::vector<std::string> prerelease;
};

// "MAJOR.MINOR.PATCH" or "MAJOR.MINOR.PATCH-PRERELEASE"; numbers without
// leading zeros, identifiers of [0-9A-Za-z-]. nullopt for anything else.
std::optional<Version> parse_version(std::string_view text);

// The version in what an executable printed for `--version`: the product
// name, one space, the version, nothing else. nullopt when it does not read
// so.
std::optional<Version> parse_version_output(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kl::self_update
