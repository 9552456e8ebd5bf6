/*
 * Guesses which species a container image belongs to by comparing its name with the image bases
 * and families of local templates. The reference loses its digest and tag and is lower-cased, and
 * each entry then gets the score of the first rule it meets. Candidates are ranked and reduced to
 * one per species, and a species is declared matched only from a confidence of 0.5 upwards. A
 * compose file can supply the reference to start from.
 */
#include "templates/identify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "records/record.hpp"
#include "records/yaml_value.hpp"
#include "templates/catalog_scan.hpp"

namespace kl::templates {

namespace {

std::string_view last_part(std::string_view base) {
    const auto slash = base.rfind('/');
    return slash == std::string_view::npos ? base : base.substr(slash + 1);
}

// The first rule that holds for one entry, if any.
std::optional<IdentifyCandidate> score(const std::string& input, const IdentifyEntry& entry) {
    const std::string base = ascii_lower(entry.image_base);
    // An empty base would be found inside any input by the substring rule below, so such an entry
    // is dropped, its family unchecked.
    if (base.empty()) return std::nullopt;
    if (base == input) return IdentifyCandidate{entry.species, 0.9, fmt::format("image base exact match: `{}`", base)};
    // The tail ignores registry and namespace: "registry.local/redis" and "library/redis" both end
    // in "redis" and score 0.9. Names ending in a slash have empty tails, which must not count as
    // equal.
    const auto tail = last_part(input);
    if (!tail.empty() && tail == last_part(base))
        return IdentifyCandidate{entry.species, 0.9, fmt::format("image base exact match (tail): `{}`", tail)};
    // Containment is tested both ways, so "redis-stack" meets "redis" whichever side it stands on.
    if (base.find(input) != std::string::npos || input.find(base) != std::string::npos)
        return IdentifyCandidate{entry.species, 0.5,
                                 fmt::format("image base substring match: `{}` ~ `{}`", input, base)};
    const std::string family = ascii_lower(entry.family);
    if (!family.empty() && (family.find(input) != std::string::npos || input.find(family) != std::string::npos))
        return IdentifyCandidate{entry.species, 0.3, fmt::format("family keyword match: `{}` ~ `{}`", input, family)};
    return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> image_base_and_tag(std::string_view reference) {
    const std::string_view ref = reference.substr(0, reference.find('@'));
    const auto colon = ref.rfind(':');
    // A slash after the last colon means the colon belongs to a port: "localhost:5000/redis" has
    // no tag, while "localhost:5000/redis:7" splits into "localhost:5000/redis" and "7".
    if (colon == std::string_view::npos || ref.substr(colon + 1).find('/') != std::string_view::npos)
        return {std::string(ref), ""};
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

Identification identify_image(std::string_view input, const std::vector<IdentifyEntry>& entries) {
    Identification out;
    const std::string base = ascii_lower(image_base_and_tag(input).first);
    // An empty name is a substring of everything and would match every entry that has a base.
    if (base.empty()) return out;
    std::vector<IdentifyCandidate> scored;
    for (const auto& entry : entries)
        if (auto c = score(base, entry)) scored.push_back(std::move(*c));
    // Stability keeps entries of equal confidence in the order given. Sorting must precede the
    // removal of duplicates, so that a species is kept with its best score.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
    std::set<std::string> seen;
    for (auto& c : scored) {
        if (out.candidates.size() == 5) break;
        if (seen.insert(c.species).second) out.candidates.push_back(std::move(c));
    }
    // A family match at 0.3 stays listed as a candidate but leaves the matched species unset.
    if (!out.candidates.empty() && static_cast<float>(out.candidates.front().confidence) >= 0.5f) {
        out.matched_species = out.candidates.front().species;
        out.confidence = out.candidates.front().confidence;
    }
    return out;
}

std::vector<IdentifyEntry> identify_entries(const std::optional<std::filesystem::path>& templates_dir) {
    std::vector<IdentifyEntry> entries;
    for (const auto& path : all_template_files(templates_dir)) {
        auto file = read_catalog_file(path);
        if (!file) continue;
        const auto& t = file->template_;
        const auto* plain = std::get_if<std::string>(&t.image.form);
        // A plain image string loses its tag here, whereas the base of the variants form is taken
        // as written.
        entries.push_back({t.identity.slug, t.identity.family,
                           plain ? image_base_and_tag(*plain).first
                                 : std::get<playbook::v3::ImageVariants>(t.image.form).base});
    }
    return entries;
}

std::optional<std::string> first_compose_image(std::string_view compose_text) {
    records::YamlValue doc;
    try {
        doc = records::parse_yaml(compose_text);
    } catch (const kl::Error&) {
        return std::nullopt;  // not YAML: no image to be found in it
    }
    const auto& root = doc.untagged();
    const records::YamlValue* services = root.is_mapping() ? root.find("services") : nullptr;
    if (!services || !services->untagged().is_mapping()) return std::nullopt;
    const auto& all = services->untagged();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& service = all.value_at(i).untagged();
        // A service that is not a mapping ends the search with nothing, even if a later one names
        // an image; a mapping without a string image is just passed over.
        if (!service.is_mapping()) return std::nullopt;
        const records::YamlValue* image = service.find("image");
        if (image && image->untagged().is_string()) return image->untagged().as_string();
    }
    return std::nullopt;
}

}  // namespace kl::templates
