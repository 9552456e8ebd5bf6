#pragma once
// Shortening of an action's captured output for the reports that carry it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl::actions {

// `text` unchanged when it has at most `limit` bytes; else its first bytes up
// to `limit`, moved back to a character boundary when the limit falls inside
// a UTF-8 character, then "...\n[truncated, <n> bytes total]" with the whole
// text's byte length.
std::string truncate_output(std::string_view text, std::size_t limit);

// The report limits of an action's standard output and standard error.
inline constexpr std::size_t kReportOutputLimit = 50000;
inline constexpr std::size_t kReportErrorLimit = 10000;

// The longest prefix of `text` that has at most `limit` bytes and does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace kl::actions
