#pragma once
// The timestamps records carry: RFC 3339 in UTC with the offset written as
// +00:00 and a fraction of 3, 6 or 9 digits only when the sub-second part is
// not zero.

#include <string>

#include "core/time.hpp"

namespace kl::manifest {

std::string record_timestamp(kl::time::Timestamp t);
std::string record_timestamp_now();

}  // namespace kl::manifest
