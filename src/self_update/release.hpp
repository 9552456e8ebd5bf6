#pragma once
// Where releases come from: the product name, the architecture this build
// runs on, the release URL of a channel and the signature URL beside it.

#include <optional>
#include <string>
#include <string_view>

namespace kl::self_update {

inline constexpr std::string_view kProductName = "kestrolane";

// The maker's release download host: an HTTPS origin, no path, no "/".
inline constexpr std::string_view kDefaultReleaseBase = "https://releases.kestrolane.dev";

// The processor architecture this executable was built for, as the build
// target names it ("x86_64", "aarch64", ...).
std::string_view architecture();

// Without `url`: {base}/{arch}/{product} or {base}/{arch}/rc/{product}.
// With `url` (every trailing "/" removed, nothing else touched):
// {url}/{product} or {url}/rc/{product}. Only the exact channel "rc" selects
// the release-candidate layout.
std::string release_url(const std::optional<std::string>& url, std::string_view channel);

// The release URL followed by ".minisig".
std::string signature_url(std::string_view release_url);

// 60 × U+2550, the rule around self-update's and update's screens.
std::string separator_line();

}  // namespace kl::self_update
