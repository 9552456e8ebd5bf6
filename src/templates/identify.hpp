#pragma once
// Which local template fits a container image: the image reference's base
// compared with each template's, then by family keyword.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::templates {

// The base and the tag of an image reference: a digest after '@' is dropped,
// and the tag is what follows the last ':' unless that text holds a '/'
// (then it was a registry's port and the tag is empty).
std::pair<std::string, std::string> image_base_and_tag(std::string_view reference);

// What identification compares of one template.
struct IdentifyEntry {
    std::string species;     // identity.slug
    std::string family;      // identity.family
    std::string image_base;  // of a plain reference, or the variants' base as written
};

struct IdentifyCandidate {
    std::string species;
    double confidence = 0;  // 0.9, 0.5 or 0.3
    std::string reason;
};

struct Identification {
    std::vector<IdentifyCandidate> candidates;  // at most five, best first, one per species
    std::optional<std::string> matched_species;  // the best, when its confidence is at least 0.5
    double confidence = 0;                       // the match's, else 0
};

// Scores every entry, in order, against the input reference.
Identification identify_image(std::string_view input, const std::vector<IdentifyEntry>& entries);

// The entries of the local catalogue (the templates directory alone, else
// the default search directories) in scan order. Throws kl::Error when a
// directory cannot be listed.
std::vector<IdentifyEntry> identify_entries(const std::optional<std::filesystem::path>& templates_dir);

// The `image` text of the first service of a compose document that has one;
// nothing when the text is no YAML, has no `services` mapping, or a service
// that is not a mapping comes before any image.
std::optional<std::string> first_compose_image(std::string_view compose_text);

}  // namespace kl::templates
