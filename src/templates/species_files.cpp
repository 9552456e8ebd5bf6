/*
 * Finds a species' template files by name alone and picks one by version. One pass over the
 * directory turns matching stems into version and path pairs; the choice then works on that list,
 * which is never empty because a search without a match throws. No file is opened.
 */
#include "templates/species_files.hpp"

#include <fmt/core.h>

#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/utf8.hpp"
#include "templates/candidates.hpp"

namespace kl::templates {

namespace fs = std::filesystem;

namespace {

// The stem of a file name with the extension "yml" or "yaml" (exact case),
// an extension being the text after the last dot that does not start the
// name.
std::optional<std::string> template_stem(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "yml" && ext != "yaml") return std::nullopt;
    return kl::utf8_lossy(name.substr(0, dot));
}

}  // namespace

std::vector<SpeciesFile> species_files(const fs::path& dir, const std::string& species) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    // A path that exists but is no directory passes this check and fails when the iterator is
    // opened, with the system's own error.
    if (ec) throw Error(fmt::format("Templates directory not found: {}", display_path(dir)));
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(kl::io_error_text(ec.value()));
    std::vector<SpeciesFile> files;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const auto stem = template_stem(path);
        if (!stem) continue;
        // For species "web", "web.yml" is "latest", "web-api-1.yml" is version "api-1" (and also
        // version "1" of species "web-api"), and "webby.yml" is skipped for lack of the dash.
        if (*stem == species) {
            files.push_back({"latest", path});
        } else if (stem->size() > species.size() && stem->compare(0, species.size(), species) == 0 &&
                   (*stem)[species.size()] == '-') {
            files.push_back({stem->substr(species.size() + 1), path});
        }
    }
    // A failed increment ends the loop like a finished listing, so only this check keeps a partial
    // list from passing as whole.
    if (ec) throw Error(kl::io_error_text(ec.value()));
    if (files.empty())
        throw Error(fmt::format("No template found for species '{}' in {}", species, display_path(dir)));
    return files;
}

std::variant<fs::path, std::vector<std::string>> choose_species_file(const fs::path& dir, const std::string& species,
                                                                     const std::optional<std::string>& version) {
    const auto files = species_files(dir, species);
    if (version) {
        std::string available;
        for (const auto& f : files) {
            // With both S.yml and S.yaml present, "latest" occurs twice and the first one listed
            // wins.
            if (f.version == *version) return f.path;
            available += (available.empty() ? "" : ", ") + f.version;
        }
        throw Error(fmt::format("Version '{}' not found for species '{}'. Available: {}", *version, species, available));
    }
    // The list is not empty here, so the versions returned below number at least two.
    if (files.size() == 1) return files.front().path;
    std::vector<std::string> versions;
    for (const auto& f : files) versions.push_back(f.version);
    return versions;
}

}  // namespace kl::templates
