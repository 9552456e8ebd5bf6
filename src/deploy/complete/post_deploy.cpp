#include "deploy/complete/post_deploy.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "output/style.hpp"

namespace kl::deploy {

void run_post_deploy_hooks(const std::function<void()>& run_hooks, const std::string& primary_container, bool human,
                           const std::function<void(std::string_view)>& err) {
    try {
        run_hooks();
    } catch (const kl::Error& e) {
        // The failure line is the human form of the error the envelope
        // carries; the removal advice is not in the envelope, so every
        // format gets it.
        if (human)
            err(fmt::format("{} post_deploy hook failed: {}\n", kl::style::bold(kl::style::red("ERROR")),
                            kl::terminal_safe(e.message())));
        err(fmt::format("{} {} {}\n", kl::style::bold(kl::style::yellow("Consider:")),
                        kl::style::dimmed("docker rm -f"), kl::terminal_safe(primary_container)));
        throw;
    }
}

}  // namespace kl::deploy
