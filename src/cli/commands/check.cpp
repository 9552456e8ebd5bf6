#include "cli/commands/check.hpp"

#include <exception>
#include <string>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "http/url_credentials.hpp"
#include "output/style.hpp"

namespace kl::cli::check {

Answer run(Context& ctx, const Check&) {
    std::string out = style::cyan("Checking system requirements...") + "\n";
    out += "Docker: ";
    if (ctx.docker->is_available()) {
        std::string version;
        try {
            version = ctx.docker->version();
        } catch (const kl::Error& e) {
            // What was checked shows before the failure.
            return Answer::failed_after(std::move(out), "", e);
        }
        // The version is whatever the engine (or a `docker` on the PATH) answers.
        out += style::green("Available") + " (" + kl::terminal_safe(version) + ")\n";
    } else {
        out += style::red("Not available") + "\n";
        out += "  Run 'kestrolane apply' to install Docker via implant.\n";
    }

    out += "Configuration: ";
    std::string api_url;
    bool found = false;
    try {
        api_url = api::load_config(ctx.roots).api_url;
        found = true;
    } catch (const std::exception&) {
        // A missing or unreadable configuration is reported as "Not found".
    }
    if (found) {
        // The address as the configuration file holds it: masked, then escaped.
        out += style::green("Found") + "\n  API URL: " + kl::terminal_safe(kl::http::mask_credentials(api_url)) +
               "\n";
    } else {
        out += style::yellow("Not found") + "\n";
        out += "  Run 'kestrolane init --api-url <URL> --api-key <KEY>' to configure.\n";
    }
    return Answer::text(std::move(out));
}

}  // namespace kl::cli::check
