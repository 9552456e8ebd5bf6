#pragma once
// The files of one species in a legacy templates directory: S.yml or S.yaml
// hold the version "latest", S-V.yml or S-V.yaml the version V (the text after
// "S-", matched exactly, never ordered). Only the directory itself is read.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kl::templates {

struct SpeciesFile {
    std::string version;
    std::filesystem::path path;
    bool operator==(const SpeciesFile&) const = default;
};

// The files of `species` in listing order (entries of any kind whose
// extension is exactly "yml" or "yaml"). Errors: "Templates directory not
// found: {dir}" when the directory's status cannot be read, the listing's own
// error, and "No template found for species '{}' in {}" when none matches.
std::vector<SpeciesFile> species_files(const std::filesystem::path& dir, const std::string& species);

// Which file to load: the one of the asked version, the only one, or, with no
// version asked and several files, the versions to choose from (in listing
// order). Errors as species_files, and "Version '{}' not found for species
// '{}'. Available: {}" (the versions joined with ", ").
std::variant<std::filesystem::path, std::vector<std::string>> choose_species_file(
    const std::filesystem::path& dir, const std::string& species, const std::optional<std::string>& version);

}  // namespace kl::templates
