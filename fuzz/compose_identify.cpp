// A compose file and an image reference handed to template identification
// are outside input: the first image of a compose document reads back as
// written, an image reference splits into a base and a tag that make it up
// again, and a catalogue entry with the reference's own base is its match.

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "templates/identify.hpp"

namespace {

// The text as a YAML double-quoted scalar: printable ASCII as it stands,
// every other byte below 0x80 as a \x escape.
std::string double_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace kl::templates;

    (void)first_compose_image(text);

    // An image written after a service without one is the one read, however
    // odd its text.
    std::string ascii;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    const std::string compose = "services:\n  db:\n    ports: [\"5432\"]\n  web:\n    image: " + double_quoted(ascii) +
                                "\n  later:\n    image: other\n";
    const auto image = first_compose_image(compose);
    if (!image || *image != ascii) std::abort();

    // The base and tag make the reference up again, less its digest.
    const auto [base, tag] = image_base_and_tag(text);
    const std::string_view undigested = std::string_view(text).substr(0, text.find('@'));
    if ((tag.empty() ? base : base + ":" + tag) != undigested && !(tag.empty() && base + ":" == undigested))
        std::abort();
    if (tag.find_first_of(":/") != std::string::npos) std::abort();

    // Identification against entries named after pieces of the input: at
    // most five candidates, one per species, best first, and the entry with
    // the reference's own base matches it.
    std::vector<IdentifyEntry> entries = {{"own", "", base}};
    for (std::size_t at = 0; at < text.size() && entries.size() < 9; at += 3)
        entries.push_back({"s" + std::to_string(at % 4), text.substr(at, 2), text.substr(at, 5)});
    const auto found = identify_image(text, entries);
    if (found.candidates.size() > 5) std::abort();
    std::set<std::string> species;
    for (std::size_t i = 0; i < found.candidates.size(); ++i) {
        if (!species.insert(found.candidates[i].species).second) std::abort();
        if (i > 0 && found.candidates[i].confidence > found.candidates[i - 1].confidence) std::abort();
    }
    if (!base.empty()) {
        if (found.candidates.empty() || found.candidates.front().species != "own" || found.confidence != 0.9 ||
            found.matched_species != "own")
            std::abort();
    } else if (!found.candidates.empty() || found.matched_species) {
        std::abort();
    }
    return 0;
}
