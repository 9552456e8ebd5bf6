// `templates identify`: the local template that fits an image reference or
// the first image of a compose file.

#include <fmt/format.h>

#include "cli/answer.hpp"
#include "cli/commands/templates.hpp"
#include "cli/commands/templates_output.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "records/record.hpp"
#include "templates/candidates.hpp"
#include "templates/identify.hpp"
#include "templates/text_limits.hpp"

namespace kl::templates {
KL_RECORD(IdentifyCandidate, "IdentifyCandidate",
          KL_FIELD("species", species),
          KL_FIELD("confidence", confidence),
          KL_FIELD("reason", reason));
}  // namespace kl::templates

namespace kl::cli::templates {

namespace {

using ::kl::templates::IdentifyCandidate;

struct TemplatesIdentifyData {
    std::string input;
    std::optional<std::string> matched_species;
    double confidence = 0;
    std::vector<IdentifyCandidate> candidates;
};
KL_RECORD(TemplatesIdentifyData, "TemplatesIdentifyData",
          KL_FIELD("input", input),
          KL_FIELD("matched_species", matched_species),
          KL_FIELD("confidence", confidence),
          KL_FIELD("candidates", candidates));

// The input, species and reasons come from the command line, a compose file
// and template files: their control characters are shown escaped.
std::string human(const TemplatesIdentifyData& data) {
    std::string out = fmt::format("Input: {}\n", terminal_safe(data.input));
    if (data.matched_species)
        out += fmt::format("Matched species: {} (confidence {:.2f})\n", terminal_safe(*data.matched_species),
                           data.confidence);
    else
        out += "Matched species: (none with confidence >= 0.5)\n";
    if (!data.candidates.empty()) out += "Top candidates:\n";
    for (const auto& c : data.candidates)
        out += fmt::format("  - {} ({:.2f}) — {}\n", terminal_safe(c.species), c.confidence, terminal_safe(c.reason));
    return out;
}

}  // namespace

Answer run_identify(Context&, const IdentifyArgs& args) {
    constexpr const char* kCommand = "templates.identify";
    std::string input;
    if (args.from_image) {
        input = *args.from_image;
    } else if (args.from_file) {
        std::string text;
        try {
            // Read as text: bytes that are not UTF-8 make the file unreadable,
            // not a compose file without an image. The context names the
            // file; the cause is the reading's alone.
            text = kl::read_utf8_file(*args.from_file, ::kl::templates::template_text_max_bytes);
        } catch (kl::Error& e) {
            throw std::move(e).context(fmt::format("failed to read {}", ::kl::templates::display_path(*args.from_file)));
        }
        auto image = ::kl::templates::first_compose_image(text);
        if (!image)
            return failure_answer(kCommand, args.json, output::ErrorCode::InvalidInput,
                                  fmt::format("no `image:` field found in compose file {}",
                                              ::kl::templates::display_path(*args.from_file)));
        input = std::move(*image);
    } else {
        return failure_answer(kCommand, args.json, output::ErrorCode::MissingRequired,
                              "identify requires --from-image or --from-file");
    }

    const auto found = ::kl::templates::identify_image(input, ::kl::templates::identify_entries(args.templates_dir));
    TemplatesIdentifyData data{input, found.matched_species, found.confidence, found.candidates};
    return success_answer(kCommand, args.json, records::to_yaml_value(data), [&] { return human(data); });
}

}  // namespace kl::cli::templates
