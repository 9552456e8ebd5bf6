/*
 * Builds one Snapshot from a directory scan. load_snapshot takes the files in scan order, reads
 * each through read_host_text, takes the managed header from the raw text, parses the same text as
 * YAML, and merges the named entries into one HTTP configuration. Order matters, because a later
 * file replaces an entry of the same name. A file that is gone or not regular is skipped, while
 * one that cannot be read or parsed ends the whole load with an exception carrying its path.
 */
#include "edgewarden-core/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "edgewarden-core/error.hpp"

namespace kl::edgewarden {

std::string_view Origin::provider_name() const {
    switch (provider) {
        case Provider::docker: return "docker";
        case Provider::internal: return "internal";
        case Provider::file: break;
    }
    return "file";
}

namespace {

// The caller must have matched `key` at the start of `line` already: substr throws
// std::out_of_range when the key is longer than the line.
std::string_view after_prefix(std::string_view line, std::string_view key) {
    return kl::trim_unicode_whitespace(line.substr(key.size()));
}

std::string_view trim_start(std::string_view s) {
    std::string_view t = kl::trim_unicode_whitespace(s);
    return s.substr(t.data() - s.data());
}

// stat follows symbolic links, so a link to a regular file counts. Any stat failure, a permission
// error included, reads as false.
bool is_host_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string read_host_text(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        text = kl::read_regular_file(path, host_file_max_bytes);
    } catch (const kl::Error& e) {
        // An error carrying a std::error_code is reworded from its number alone; one without it
        // keeps its own message.
        const auto* code = e.payload<std::error_code>();
        throw kl::Error(code ? os_error_text(code->value()) : e.message());
    }
    if (!text) throw kl::Error(os_error_text(ENOENT));
    if (!kl::is_valid_utf8(*text)) throw kl::Error("stream did not contain valid UTF-8");
    return std::move(*text);
}

std::optional<ManagedHeader> parse_managed_header(std::string_view text) {
    constexpr std::string_view first_key = "# managed-by: ";
    ManagedHeader h;
    // Presence is tracked apart from the values, so a key written with nothing after the colon
    // still counts as present.
    bool instance = false, change = false, schema = false;
    std::size_t pos = 0;
    bool first = true;
    // `<=` lets an empty text yield one empty line; the last line sets pos to size + 1, which ends
    // the loop.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (first) {
            if (line.substr(0, first_key.size()) != first_key) return std::nullopt;
            h.managed_by = after_prefix(line, first_key);
            first = false;
            continue;
        }
        line = trim_start(line);
        if (line.empty() || line.front() != '#') break;
        // A line of nothing but '#' makes the search return npos; the min turns that into removing
        // the whole line.
        line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
        line = kl::trim_unicode_whitespace(line);
        if (line.substr(0, 12) == "instance-id:") {
            h.instance_id = after_prefix(line, "instance-id:");
            instance = true;
        } else if (line.substr(0, 10) == "change-id:") {
            h.change_id = after_prefix(line, "change-id:");
            change = true;
        } else if (line.substr(0, 7) == "schema:") {
            h.schema = after_prefix(line, "schema:");
            schema = true;
        }
    }
    if (first || !instance || !change || !schema) return std::nullopt;
    return h;
}

Snapshot load_snapshot(const DynamicDirScan& scan) {
    Snapshot snap;
    std::set<std::filesystem::path> seen;
    HttpDynamic& merged = snap.config.http;
    for (const ScannedFile& file : scan.files) {
        if (!seen.insert(file.path).second) continue;
        // A file that vanished or turned into something else since the scan
        // is not configuration any more.
        if (!is_host_regular_file(file.path)) continue;
        std::string context = "loading " + file.path.string();
        std::string text;
        try {
            text = read_host_text(file.path);
        } catch (kl::Error& e) {
            throw CoreError::other(std::move(e)).into_error().context(context);
        }
        std::optional<ManagedHeader> header = parse_managed_header(text);
        DynamicConfig doc;
        try {
            doc = read_dynamic_config(text);
        } catch (const kl::Error& e) {
            throw CoreError::yaml(e.message()).into_error().context(context);
        }
        for (auto& [name, router] : doc.http.routers) {
            // These fields are set before the move below, so the merged copy carries them.
            router.name = name;
            router.origin = file.path;
            router.managed_header = header;
            merged.routers.insert_or_assign(name, std::move(router));
        }
        for (auto& [name, service] : doc.http.services) merged.services.insert_or_assign(name, std::move(service));
        for (auto& [name, middleware] : doc.http.middlewares) {
            middleware.name = name;
            merged.middlewares.insert_or_assign(name, std::move(middleware));
        }
        // Reached after a successful parse, so skipped files are absent from snap.files.
        snap.files.insert_or_assign(file.path, file);
    }
    snap.sources.push_back(scan.source);
    return snap;
}

}  // namespace kl::edgewarden
