// The build_image phase: a template that declares a build gets its image
// built on the host before anything checks or creates containers.

#include <fmt/format.h>

#include "core/terminal_safe.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/reporter.hpp"
#include "playbook/v3/validator/build_source.hpp"

namespace kl::deploy {

void build_image_phase(DeployRun& run) {
    if (!run.tpl.build) return;
    const std::string image = validator::resolve_component_image(run.tpl, nullptr, run.args.variant);
    if (auto source = build_template_image(*run.tpl.build, image, run.context.eval, run.docker()))
        run.reporter.warn(fmt::format("  imagem `{}` construída de {}\n", kl::terminal_safe(image),
                                      kl::terminal_safe(*source)));
}

}  // namespace kl::deploy
