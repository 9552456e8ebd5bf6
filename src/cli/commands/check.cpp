#include "cli/commands/check.hpp"

#include <exception>
#include <string>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"

namespace kl::cli::check {

Answer run(Context& ctx, const Check&) {
    ctx.out.text(style::cyan("Checking system requirements...") + "\n");
    ctx.out.text("Docker: ");
    if (ctx.docker->is_available()) {
        std::string version = ctx.docker->version();
        ctx.out.text(style::green("Available") + " (" + version + ")\n");
    } else {
        ctx.out.text(style::red("Not available") + "\n");
        ctx.out.text("  Run 'kestrolane apply' to install Docker via implant.\n");
    }

    ctx.out.text("Configuration: ");
    std::string api_url;
    bool found = false;
    try {
        api_url = api::load_config(ctx.roots).api_url;
        found = true;
    } catch (const std::exception&) {
        // A missing or unreadable configuration is reported as "Not found".
    }
    if (found) {
        ctx.out.text(style::green("Found") + "\n  API URL: " + api_url + "\n");
    } else {
        ctx.out.text(style::yellow("Not found") + "\n");
        ctx.out.text("  Run 'kestrolane init --api-url <URL> --api-key <KEY>' to configure.\n");
    }
    return Answer::shown();
}

}  // namespace kl::cli::check
