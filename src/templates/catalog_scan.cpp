/*
 * Turns search directories into a flat list of template files, then reads these into catalogue
 * entries, a lookup by slug or a printed table. Paths are gathered completely before the first
 * file is opened, so a directory that fails to list stops the scan even where an earlier file
 * would have matched. A file that does not read or parse is merely dropped. Scan order decides
 * which file a slug lookup returns, while the listing is sorted and does not depend on it.
 */
#include "templates/catalog_scan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "output/style.hpp"
#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"
#include "templates/candidates.hpp"
#include "templates/text_limits.hpp"

namespace kl::templates {

namespace fs = std::filesystem;

KL_DEFINE_RECORD(CatalogEntry, "CatalogEntry",
    KL_FIELD("species", species),
    KL_FIELD("family", family),
    KL_FIELD("archetype", archetype),
    KL_FIELD("version", version),
    KL_FIELD("source", source),
    KL_FIELD("path", path),
    KL_FIELD("checksum_sha256", checksum_sha256));

namespace {

// The text after the last dot of the name, unless that dot starts it.
bool has_template_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // "redis.YAML" passes, "redis.yaml.bak" has the extension "bak" and fails, and a file named
    // just ".yaml" has no extension at all.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    return ext == "yml" || ext == "yaml";
}

// Walks one listing; an entry that cannot be read ends it with its error.
// The error is the system's own words ("Not a directory"), as a template
// file that cannot be read reports it.
template <class F>
void each_entry(const fs::path& dir, F&& fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("failed to read {}", display_path(dir)));
    // A failed increment turns the iterator into the end one, so the loop stops by itself and the
    // error has to be looked at afterwards. By then `fn` has already run for the entries before
    // it.
    for (fs::directory_iterator end; it != end; it.increment(ec)) fn(it->path());
    if (ec) throw Error(ec.message());
}

// Appends the template files directly in `dir`.
void list_yaml_files(const fs::path& dir, std::vector<fs::path>& out) {
    each_entry(dir, [&](const fs::path& entry) {
        std::error_code ec;
        // Links followed; an entry whose status cannot be read is passed over.
        if (fs::is_regular_file(fs::status(entry, ec)) && !ec && has_template_extension(entry)) out.push_back(entry);
    });
}

}  // namespace

std::vector<fs::path> all_template_files(const std::optional<fs::path>& templates_dir) {
    std::vector<fs::path> files;
    // Files are appended directory by directory, so a template in an earlier search directory
    // comes before one with the same slug in a later directory.
    for (const auto& dir : catalog_search_dirs(templates_dir)) {
        auto found = collect_template_files(dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

std::vector<fs::path> catalog_search_dirs(const std::optional<fs::path>& templates_dir) {
    // A given directory replaces both defaults; it is not searched in addition to them.
    if (templates_dir) return {*templates_dir};
    return {"/proj/kestrolane/vorn/factory/catalog", "/opt/kestrolane/templates"};
}

std::vector<fs::path> collect_template_files(const fs::path& dir) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    // A missing directory ends here with an empty list, which lets a host without one of the
    // default directories still be scanned. Past this point a listing failure throws.
    if (ec) return {};
    std::vector<fs::path> files;
    list_yaml_files(dir, files);
    // A second pass over the same directory keeps its own files ahead of those in sub-directories,
    // however the listing mixes the two. The inner call does not descend further, and its failure
    // to list a sub-directory fails the whole collection.
    each_entry(dir, [&](const fs::path& entry) {
        std::error_code status_error;
        if (fs::is_directory(fs::status(entry, status_error)) && !status_error) list_yaml_files(entry, files);
    });
    return files;
}

std::optional<CatalogFile> read_catalog_file(const fs::path& path) {
    CatalogFile file{path, {}, {}};
    try {
        file.bytes = kl::read_file(path, template_text_max_bytes);
        if (!kl::is_valid_utf8(file.bytes)) return std::nullopt;
        file.template_ = playbook::v3::read_template_text(file.bytes);
    } catch (const Error&) {
        return std::nullopt;  // not a template of this catalogue: passed over
    }
    return file;
}

CatalogEntry catalog_entry(const CatalogFile& file) {
    const auto& id = file.template_.identity;
    // The checksum covers the raw bytes and not the parsed template, so a changed comment or space
    // in the file gives a different sum.
    return {id.slug,
            id.family,
            std::string(records::enum_name(id.archetype)),
            id.app_version,
            "local",
            display_path(file.path),
            kl::sha256_hex(file.bytes)};
}

std::vector<CatalogEntry> list_local_catalog(const std::optional<fs::path>& templates_dir) {
    const std::vector<fs::path> files = all_template_files(templates_dir);
    std::vector<CatalogEntry> entries;
    for (const auto& path : files)
        if (auto file = read_catalog_file(path)) entries.push_back(catalog_entry(*file));
    std::sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        // std::sort does not keep equal elements in order, so the path settles entries with the
        // same species; otherwise their order could vary.
        if (a.species != b.species) return a.species < b.species;
        return a.path < b.path;
    });
    return entries;
}

std::optional<CatalogFile> locate_template_by_slug(const std::string& species,
                                                   const std::optional<fs::path>& templates_dir) {
    const std::vector<fs::path> files = all_template_files(templates_dir);
    for (const auto& path : files) {
        auto file = read_catalog_file(path);
        // Stops at the first match, leaving later files unread. The slug inside the file counts,
        // so "a.yaml" with the slug "redis" answers for "redis".
        if (file && file->template_.identity.slug == species) return file;
    }
    return std::nullopt;
}

std::string catalog_table(const std::vector<CatalogEntry>& entries) {
    if (entries.empty()) return "(no templates found)\n";
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                   std::string_view e) {
        // The last column is left unpadded so that lines carry no padding at their end. Padding is
        // applied to the text after escaping, since the escaped form is what fills the column.
        return fmt::format("{} {} {} {} {}\n", style::pad_right(a, 28), style::pad_right(b, 18),
                           style::pad_right(c, 22), style::pad_right(d, 12), e);
    };
    std::string out = line("SPECIES", "FAMILY", "ARCHETYPE", "VERSION", "SOURCE");
    // The texts come from template files: their control characters are
    // shown escaped, never sent to the terminal.
    for (const auto& e : entries)
        out += line(terminal_safe(e.species), terminal_safe(e.family), e.archetype, terminal_safe(e.version),
                    e.source);
    return out;
}

}  // namespace kl::templates
