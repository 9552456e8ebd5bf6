#pragma once
// Small readings of playbook texts shared by the playbook executor and the
// commands that estimate or wait on a container's health.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kl::playbook {

// A health-check duration in whole seconds: "30s" → 30, "2m" → 120, "45" → 45.
// Never fails: an empty text gives 10, a minutes text that does not read (or
// overflows) gives 60, anything else that does not read gives 10.
std::uint64_t parse_playbook_duration_secs(std::string_view text);

// A memory size in bytes: "512m" → 536870912, "2G", "64k" (either case) or
// plain digits; none for anything else ("1.5g", "2gb") or on overflow.
std::optional<std::uint64_t> parse_memory_size(std::string_view text);

}  // namespace kl::playbook
