// What a downloaded release prints for `--version` is outside input: a text
// that reads as a version is exactly the product name and that version
// written back, and versions compare as a total order.

#include <compare>
#include <cstdlib>
#include <string>
#include <string_view>

#include "self_update/release.hpp"
#include "self_update/version.hpp"

namespace {

using kl::self_update::Version;

std::string written(const Version& v) {
    std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.prerelease.size(); ++i) text += (i == 0 ? "-" : ".") + v.prerelease[i];
    return text;
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using kl::self_update::compare;
    using kl::self_update::parse_version;

    // Only the one written form of a version reads: no extra spaces, signs,
    // leading zeros or trailing line.
    const auto output = kl::self_update::parse_version_output(text);
    if (output) {
        if (std::string(kl::self_update::kProductName) + " " + written(*output) != text) std::abort();
        if (compare(*output, *output) != 0) std::abort();
    }

    // Three versions from the input split at its newlines: each comparison
    // is the reverse of its mirror, and the order is transitive.
    std::optional<Version> v[3];
    std::string_view rest = text;
    for (auto& one : v) {
        const auto end = rest.find('\n');
        one = parse_version(rest.substr(0, end));
        if (one && written(*one) != rest.substr(0, end)) std::abort();
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (v[i] && v[j] && compare(*v[i], *v[j]) != reversed(compare(*v[j], *v[i]))) std::abort();
    if (v[0] && v[1] && v[2]) {
        const auto ab = compare(*v[0], *v[1]);
        const auto bc = compare(*v[1], *v[2]);
        if (ab == bc && compare(*v[0], *v[2]) != ab) std::abort();
        // A release candidate comes before its release.
        if (!v[0]->prerelease.empty()) {
            Version release = *v[0];
            release.prerelease.clear();
            if (compare(*v[0], release) >= 0) std::abort();
        }
    }
    return 0;
}
