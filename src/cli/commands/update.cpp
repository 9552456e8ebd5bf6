/*
 * Refuses the machine formats, then hands an interactive update to `run_update` and returns its
 * result as the answer. `UpdateHost` gathers what that routine needs from the command's context:
 * the Docker handle, paths, output, prompt, sleeping, wait settings and an API client.
 */
#include "cli/commands/update.hpp"

#include <chrono>
#include <thread>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "output/output_error.hpp"
#include "prompt/prompt.hpp"
#include "update/update.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Update& r) {
    b.field(r.target, positional("target").with_help("Species name or deployment UID to update"));
}

KL_CLI_ARGS(Update);

namespace update {

void define(argparse::Command& cmd) {
    define_args<Update>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane update redis kestrolane update kl_abc123");
}

Answer run(Context& ctx, const Update& args) {
    // Interactive only: the machine formats get a refusal naming the
    // non-interactive way, and a failing exit.
    if (ctx.format != output::OutputFormat::human) {
        // The refusal is returned before the Docker handle and the prompt are dereferenced, so
        // this path needs neither of them.
        Answer refused = Answer::failure("update", kl::update::machine_format_refusal(args.target), nullptr);
        refused.status = 1;
        refused.unprintable_context = "failed to print error envelope: ";
        return refused;
    }
    // The lambdas capture `ctx` by reference, which holds because `host` is a local used for the
    // call below. The API configuration is loaded when `api_client` is called, not while the host
    // is built.
    kl::update::UpdateHost host{.docker = *ctx.docker,
                                .home = ctx.roots.home,
                                .assets_root = manifest::kAssetsRoot,
                                .out = [&ctx](std::string_view text) { ctx.out.text(text); },
                                .prompt = *ctx.prompt,
                                .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                                .api_client = [&ctx] { return ctx.api_client(api::load_config(ctx.roots)); },
                                .waits = ctx.waits};
    return Answer::shown(kl::update::run_update(args.target, host));
}

}  // namespace update

}  // namespace kl::cli
