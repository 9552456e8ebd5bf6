#pragma once
// Checks of a template's build section and of the image reference it
// deploys, shared by the deploy pipeline and the validator.

#include <optional>
#include <string>

namespace kl::playbook::v3 {
struct Build;
struct Image;
}  // namespace kl::playbook::v3

namespace kl::deploy {

struct BuildSourceProblem {
    enum class Kind { no_source, both_sources, unsafe_dockerfile };
    Kind kind = Kind::no_source;
    std::string dockerfile;  // unsafe_dockerfile: the path as written

    bool operator==(const BuildSourceProblem&) const = default;
};

// Nothing when the section names exactly one source (`context` or `git`) and
// its dockerfile path stays inside the context (relative, no ".." part).
std::optional<BuildSourceProblem> check_build_source(const playbook::v3::Build& build);

// The reference an image deploys as: a plain reference as written, else
// "<base>:<tag>" of the variant with id `variant`, or, when none is asked
// for, of the variant marked default. Throws kl::Error when no variant fits.
std::string resolve_image_ref(const playbook::v3::Image& image, const std::optional<std::string>& variant);

}  // namespace kl::deploy
