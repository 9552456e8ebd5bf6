// The build_image phase: a template that declares a build gets its image
// built on the host before anything checks or creates containers. A plan
// spawns nothing: it shows the build as it would run.

#include <fmt/format.h>

#include "core/terminal_safe.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/reporter.hpp"
#include "deploy/shell_quote.hpp"
#include "output/style.hpp"
#include "playbook/v3/validator/build_source.hpp"

namespace kl::deploy {

namespace {

// "WOULD RUN:" and the commands, one a line, each argument quoted as a
// shell would need it, as the plan shows the containers' own command.
std::string planned_build_text(const std::vector<std::vector<std::string>>& commands) {
    std::string text = (style::colour_enabled() ? style::bold(style::yellow("WOULD RUN:")) : "WOULD RUN:") + "\n";
    for (const auto& command : commands) {
        std::string line;
        for (const auto& arg : command) {
            if (!line.empty()) line += ' ';
            line += shell_quote(arg);
        }
        text += kl::terminal_safe(line) + "\n";
    }
    return text;
}

}  // namespace

void build_image_phase(DeployRun& run) {
    if (!run.tpl.build) return;
    const std::string image = validator::resolve_component_image(run.tpl, nullptr, run.args.variant);
    if (!run.args.apply) {
        if (auto commands = planned_template_build(*run.tpl.build, image, run.context.eval, run.docker())) {
            run.reporter.warn(run.reporter.redact(planned_build_text(*commands)));
            run.planned_build = image;
        }
        return;
    }
    if (auto source = build_template_image(*run.tpl.build, image, run.context.eval, run.docker()))
        run.reporter.warn(fmt::format("  imagem `{}` construída de {}\n", kl::terminal_safe(image),
                                      kl::terminal_safe(*source)));
}

}  // namespace kl::deploy
