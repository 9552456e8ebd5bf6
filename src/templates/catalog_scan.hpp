#pragma once
// The local catalogue: the v3 template files the client finds on disk, in
// the search directories and one level of their sub-directories. Files that
// cannot be read, are not UTF-8 or are not v3 templates are passed over
// without a word; a directory that cannot be listed fails the scan.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "playbook/v3/template.hpp"
#include "records/record_fwd.hpp"

namespace kl::templates {

// `templates_dir` alone, else the developer catalogue
// "/proj/kestrolane/vorn/factory/catalog" and "/opt/kestrolane/templates"
// (both as written: the catalogue of a host is where its templates are
// installed, whatever the home of one run).
std::vector<std::filesystem::path> catalog_search_dirs(const std::optional<std::filesystem::path>& templates_dir);

// The template files of one search directory in scan order: its own files
// in listing order, then those of each sub-directory in listing order. A
// template file is a regular file (links followed) whose extension, ASCII
// lower-cased, is "yml" or "yaml". A directory that does not exist gives
// nothing; one that cannot be listed fails with "failed to read {dir}" over
// the system error.
std::vector<std::filesystem::path> collect_template_files(const std::filesystem::path& dir);

// The template files of every search directory, in scan order.
std::vector<std::filesystem::path> all_template_files(const std::optional<std::filesystem::path>& templates_dir);

// One template file as the catalogue lists it.
struct CatalogEntry {
    std::string species;          // identity.slug
    std::string family;           // identity.family
    std::string archetype;        // the name of identity.archetype
    std::string version;          // identity.app_version
    std::string source = "local";
    std::string path;             // display form
    std::string checksum_sha256;  // of the file's bytes
    bool operator==(const CatalogEntry&) const = default;
};
KL_DECLARE_RECORD(CatalogEntry);

// The file read and parsed: its bytes, its template.
struct CatalogFile {
    std::filesystem::path path;
    std::string bytes;
    playbook::v3::TemplateV3 template_;
};

// The file when it reads as UTF-8 and parses as a v3 template.
std::optional<CatalogFile> read_catalog_file(const std::filesystem::path& path);
// The entry of a file read.
CatalogEntry catalog_entry(const CatalogFile& file);

// Every entry of the search directories, sorted by species and then by
// path (byte order); the same species in two files is listed twice.
std::vector<CatalogEntry> list_local_catalog(const std::optional<std::filesystem::path>& templates_dir);

// The first file in scan order whose identity.slug is `species`, byte for
// byte (the file's name plays no part).
std::optional<CatalogFile> locate_template_by_slug(const std::string& species,
                                                   const std::optional<std::filesystem::path>& templates_dir);

// The human listing: "(no templates found)" when empty, else a header and one
// line per entry with the columns padded to 28, 18, 22 and 12 characters.
std::string catalog_table(const std::vector<CatalogEntry>& entries);

}  // namespace kl::templates
