/*
 * Fills an `UpgradeHost` from the command's context, calls `run_upgrade` and turns its result into
 * an answer. The result is examined in a fixed order: a plan first, then for machine formats an
 * error or data, and last the bare status. Unlike `update`, this command accepts machine formats
 * and tells the host about them through `machine`.
 */
#include "cli/commands/upgrade.hpp"

#include <chrono>
#include <thread>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "docker/runtime.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "output/output_error.hpp"
#include "records/record.hpp"
#include "update/upgrade.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Upgrade& r) {
    b.field(r.target, positional("target").with_help("Species name or deployment UID to upgrade"));
    b.field(r.skip_backup, option("skip_backup").with_help("Skip backup before upgrade (not recommended)"));
    b.field(r.force, option("force").with_help("Force upgrade even if no newer version is available"));
    b.field(r.dry_run, option("dry_run").with_help(
                           "Mostra o plano e NÃO executa nada: sem backup, sem pull, sem recriar o container. Use com "
                           "`--output json` para consumir"));
}

KL_CLI_ARGS(Upgrade);

namespace upgrade {

void define(argparse::Command& cmd) {
    define_args<Upgrade>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane upgrade mysql kestrolane upgrade kl_mysql_abc123");
}

Answer run(Context& ctx, const Upgrade& args) {
    const bool machine = ctx.format != output::OutputFormat::human;
    kl::update::UpgradeHost host{.docker = *ctx.docker, .home = ctx.roots.home};
    host.machine = machine;
    host.out = [&ctx](std::string_view text) { ctx.out.text(text); };
    host.err = ctx.err;
    host.prompt = ctx.prompt.get();
    // Configuration is read only when the upgrade asks for a client, so an error in loading it
    // surfaces from that call and not from this setup.
    host.api_client = [&ctx] { return ctx.api_client(api::load_config(ctx.roots)); };
    host.clock = ctx.clock;
    host.monotonic = [] { return std::chrono::steady_clock::now(); };
    host.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    host.waits = ctx.waits;

    // Initialised by position: target, skip_backup, force, dry_run. The last three are all bool,
    // so swapping two of them would still compile.
    kl::update::UpgradeOptions options{args.target, args.skip_backup, args.force, args.dry_run};
    auto result = kl::update::run_upgrade(options, host);
    // The dry run's plan is the whole output, the same JSON in every format;
    // a plan that cannot be written is the run's error.
    if (result.plan) {
        Answer plan = Answer::text(*result.plan);
        plan.unwritten_text_fails = true;
        return plan;
    }
    // The envelope keeps the status chosen by `run_upgrade`. In human format an error does not
    // enter this branch and only the status is passed on below.
    if (machine && result.error) {
        Answer failed = Answer::failure("upgrade", *result.error, nullptr);
        failed.status = result.status;
        failed.unprintable_context = "failed to print error envelope: ";
        return failed;
    }
    if (machine && result.data) {
        auto data = *result.data;
        return Answer::payload("upgrade", records::to_yaml_value(data), [] { return std::string(); });
    }
    // Reached by human runs without a plan, and by machine runs that gave neither an error nor
    // data.
    return Answer::shown(result.status);
}

}  // namespace upgrade

}  // namespace kl::cli
