#pragma once
// RFC 3339 texts of UTC instants, as envelopes and log lines show them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kl::time {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The system clock now, at nanosecond resolution.
Timestamp now();

// "2025-06-01T08:15:30Z", with the shortest exact fraction of 3, 6 or 9
// digits when the second has one (".500", ".250100", ".123456789").
std::string rfc3339(Timestamp t);

// Always six fraction digits: "2025-06-01T08:15:30.123456Z" (log lines).
std::string rfc3339_micros(Timestamp t);

// The instant an RFC 3339 date-time names: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of 1 to 9 digits, then "Z" or a "+HH:MM"/"-HH:MM" offset ("t" and
// "z" and a space for "T" accepted). nullopt for any other text, an
// impossible date or time of day, or an instant outside Timestamp's range.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace kl::time
