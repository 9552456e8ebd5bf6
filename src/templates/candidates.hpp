#pragma once
// Where the file of a species lies in a templates directory: the directory
// itself first, then one level of sub-directories (catalogues group their
// templates by family), never deeper.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kl::templates {

// The path as shown to operators: bytes that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// The first of <dir>/<species>.yaml, <dir>/<species>.yml and, for each
// sub-directory in listing order, <dir>/<sub>/<species>.yaml and .yml, that
// is a regular file (links followed) and that `accept` takes. A `dir` whose
// status cannot be read gives nothing. Throws kl::Error "failed to read
// <dir>" over the system error when the listing cannot be opened, and the
// system error alone when one of its entries cannot be read.
std::optional<std::filesystem::path> find_species_file(
    const std::filesystem::path& dir, const std::string& species,
    const std::function<bool(const std::filesystem::path&)>& accept = nullptr);

// Whether a template copy at `body` and its tag at `tag` may be written
// through their links: neither would end beside a file of another copy
// that the write does not reach. The tag's end has no <stem>.yaml nor
// <stem>.yml beside it but `body`'s file, and the body's end no <stem>.etag
// beside it but `tag`'s file. A chain of links that cannot be followed, or
// a file whose state cannot be read, gives false.
bool written_as_a_pair(const std::filesystem::path& body, const std::filesystem::path& tag);

}  // namespace kl::templates
