#pragma once
// Checks of a template's build section and of the image reference it
// deploys, made by the validator and again by the deploy before it builds or
// pulls.

#include <optional>
#include <string>
#include <string_view>

namespace kl::playbook::v3 {
struct Build;
struct Component;
struct Image;
struct TemplateV3;
}  // namespace kl::playbook::v3

namespace kl::validator {

struct BuildSourceProblem {
    enum class Kind { no_source, both_sources, unsafe_dockerfile };
    Kind kind = Kind::no_source;
    std::string dockerfile;  // unsafe_dockerfile: the path as written

    bool operator==(const BuildSourceProblem&) const = default;
};

// The operator's text of a problem.
std::string describe(const BuildSourceProblem& problem);

// Nothing when the section names exactly one source (`context` or `git`) and
// its dockerfile path stays inside the context (relative, no ".." part).
std::optional<BuildSourceProblem> check_build_source(const playbook::v3::Build& build);

// The payload of the error of a variant that is not declared: its id, or
// "(default)" when none was asked for and none is marked default.
struct ImageVariantNotFound {
    std::string variant;
};

// The reference an image deploys as: a plain reference as written (a
// requested variant is then ignored), else "<base>:<tag>" of the variant
// with id `variant`, or, when none is asked for, of the variant marked
// default. Throws "image variant not found: <id>" (ImageVariantNotFound)
// when no variant fits.
std::string resolve_image_ref(const playbook::v3::Image& image, const std::optional<std::string>& variant);

// The image of `component` when it declares one, else the template's,
// resolved with `variant`. Throws "failed to resolve image: image variant
// not found: <id>".
std::string resolve_component_image(const playbook::v3::TemplateV3& tpl, const playbook::v3::Component* component,
                                    const std::optional<std::string>& variant);

}  // namespace kl::validator
