/*
 * Checks where a build gets its sources and works out which image reference to deploy. Build
 * problems come back as values that `describe` turns into the operator's text, while an image
 * variant that cannot be found is thrown as an error with a payload.
 */
#include "playbook/v3/validator/build_source.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"
#include "playbook/v3/build.hpp"
#include "playbook/v3/image.hpp"
#include "playbook/v3/template.hpp"

namespace kl::validator {

std::string describe(const BuildSourceProblem& problem) {
    using Kind = BuildSourceProblem::Kind;
    switch (problem.kind) {
        case Kind::no_source:
            return "build: declare `context:` (caminho no host) ou `git:` (repo + ref)";
        case Kind::both_sources:
            return "build: `context:` e `git:` são exclusivos — declare só um";
        case Kind::unsafe_dockerfile:
            break;
    }
    // Reached by `unsafe_dockerfile`, whose case leaves the switch; it is the only kind whose text
    // uses the stored path.
    return fmt::format("build.dockerfile `{}`: precisa ser relativo ao contexto, sem `..` e sem barra inicial",
                       problem.dockerfile);
}

std::optional<BuildSourceProblem> check_build_source(const playbook::v3::Build& build) {
    using Kind = BuildSourceProblem::Kind;
    // Only the first problem is reported: a section with both sources and the dockerfile `/x`
    // yields `both_sources`.
    if (!build.context && !build.git) return BuildSourceProblem{Kind::no_source, {}};
    if (build.context && build.git) return BuildSourceProblem{Kind::both_sources, {}};
    if (build.dockerfile.starts_with('/') || has_parent_component(build.dockerfile))
        return BuildSourceProblem{Kind::unsafe_dockerfile, build.dockerfile};
    return std::nullopt;
}

std::string resolve_image_ref(const playbook::v3::Image& image, const std::optional<std::string>& variant) {
    if (const auto* plain = std::get_if<std::string>(&image.form)) return *plain;
    const auto& variants = std::get<playbook::v3::ImageVariants>(image.form);
    for (const auto& v : variants.variants) {
        // The first match wins, by id when a variant was asked for and by the default mark
        // otherwise. Base `app` with tag `1.2` gives `app:1.2`.
        if (variant ? v.id == *variant : v.is_default) return variants.base + ":" + v.tag;
    }
    const std::string missing = variant.value_or("(default)");
    throw kl::Error::with_payload("image variant not found: " + missing, ImageVariantNotFound{missing});
}

std::string resolve_component_image(const playbook::v3::TemplateV3& tpl, const playbook::v3::Component* component,
                                    const std::optional<std::string>& variant) {
    const playbook::v3::Image& image = component && component->image ? *component->image : tpl.image;
    try {
        return resolve_image_ref(image, variant);
    } catch (const kl::Error& e) {
        // The payload is dereferenced unchecked, so every `kl::Error` leaving `resolve_image_ref`
        // must carry `ImageVariantNotFound`. Passing it on keeps the variant id available to
        // callers.
        throw kl::Error::with_payload("failed to resolve image: " + e.message(), *e.payload<ImageVariantNotFound>());
    }
}

}  // namespace kl::validator
