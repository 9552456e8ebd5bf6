#pragma once
// Small conversions the update and upgrade flows share: each settles the
// default or fallback that what they print depends on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kl {
struct ProcessResult;
}

namespace kl::update {

// The editor to run: the value of EDITOR as it stands (not split into
// words; an empty value included), "nano" when it is unset. `value` is what
// getenv gave.
std::string editor_or_nano(const char* value);

// The text `f` gives, or `fallback` when it throws kl::Error (the error is
// dropped on purpose: these feed display lines, not decisions).
template <class F>
std::string ok_or_text(F&& f, std::string_view fallback) {
    try {
        return f();
    } catch (const Error&) {
        return std::string(fallback);
    }
}
template <class F>
std::string ok_or_unknown(F&& f) {
    return ok_or_text(std::forward<F>(f), "unknown");
}

// A finished command's stdout, decoded (invalid UTF-8 replaced) and trimmed;
// its exit status is not looked at.
std::string stdout_text(const ProcessResult& result);
// Whether it exited with status 0 (a signal is not success).
bool command_succeeded(const ProcessResult& result);
// Whether the directory lists at least one entry; throws kl::Error when it
// cannot be opened.
bool dir_has_entries(const std::filesystem::path& dir);
// The last component of a path as text (invalid UTF-8 replaced).
std::optional<std::string> file_name_text(const std::optional<std::string>& bytes);
// Whether `candidate` equals an entry, or begins with one followed by ":".
bool matches_entry(const std::vector<std::string>& entries, std::string_view candidate);

}  // namespace kl::update
