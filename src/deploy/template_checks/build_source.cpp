/*
 * Checks a build section, reporting the first problem found, and picks the image reference to
 * deploy, throwing when no declared variant fits.
 */
#include "deploy/template_checks/build_source.hpp"

#include <string_view>

#include "core/error.hpp"
#include "playbook/v3/build.hpp"
#include "playbook/v3/image.hpp"

namespace kl::deploy {

namespace {

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    // The bound includes size() so that the empty part after a final "/" is still visited. For
    // "a/.." the parts are "a" and "..", and the second matches, while "a..b" is a single part and
    // passes.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<BuildSourceProblem> check_build_source(const playbook::v3::Build& build) {
    using Kind = BuildSourceProblem::Kind;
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
        // A requested id matches whether or not that variant is the default; the first match in
        // list order wins.
        if (variant ? v.id == *variant : v.is_default) return variants.base + ":" + v.tag;
    }
    if (variant) throw kl::Error("image variant `" + *variant + "` is not declared for " + variants.base);
    throw kl::Error("no default image variant declared for " + variants.base);
}

}  // namespace kl::deploy
