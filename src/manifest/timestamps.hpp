#pragma once
// RFC 3339 text of a UTC time: seconds, then a fraction of 3, 6 or 9 digits
// only when the sub-second part is not zero, then the offset.

#include <chrono>
#include <string>

namespace kl::manifest {

enum class UtcSuffix { plus_zero, z };  // "+00:00" or "Z"

std::string rfc3339_utc(std::chrono::system_clock::time_point t, UtcSuffix suffix = UtcSuffix::plus_zero);
std::string rfc3339_now(UtcSuffix suffix = UtcSuffix::plus_zero);

}  // namespace kl::manifest
