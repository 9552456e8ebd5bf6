/*
 * Stateless helpers that reduce raw inputs (an environment value, a finished process, a directory,
 * a list of names) to a string or a yes/no answer.
 */
#include "update/conversions.hpp"

#include <system_error>

#include "core/process.hpp"
#include "docker/common.hpp"

namespace kl::update {

std::string editor_or_nano(const char* value) { return value ? std::string(value) : std::string("nano"); }

std::string stdout_text(const ProcessResult& result) { return docker::trim(docker::decode_utf8(result.out)); }

bool command_succeeded(const ProcessResult& result) { return result.exit_code == 0 && result.signal == 0 && !result.timed_out; }

bool dir_has_entries(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) throw Error("cannot list " + dir.string() + ": " + ec.message());
    // A default-constructed iterator is the end, so only the first entry is read; "." and ".." are
    // skipped by the iterator.
    return it != std::filesystem::directory_iterator();
}

std::optional<std::string> file_name_text(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return docker::decode_utf8(*bytes);
}

bool matches_entry(const std::vector<std::string>& entries, std::string_view candidate) {
    for (const auto& e : entries) {
        if (candidate == e) return true;
        // Entry "app" matches "app:1.2" but not "apple"; the strict size check keeps the index of
        // ':' in range.
        if (candidate.size() > e.size() && candidate.substr(0, e.size()) == e && candidate[e.size()] == ':') return true;
    }
    return false;
}

}  // namespace kl::update
