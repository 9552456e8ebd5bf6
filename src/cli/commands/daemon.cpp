#include "cli/commands/daemon.hpp"

#include <thread>

#include <fmt/format.h>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "daemon/connection.hpp"
#include "daemon/ws_url.hpp"
#include "http/url_credentials.hpp"
#include "output/style.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Daemon& r) {
    b.field(r.foreground, option("foreground").with_help("Run in foreground (don't daemonize, log to stdout)"));
}

KL_CLI_ARGS(Daemon);

namespace daemon {

void define(argparse::Command& cmd) {
    define_args<Daemon>(cmd);
    cmd.long_about = cmd.about +
                     "\n\nThe daemon mode keeps a WebSocket connection open to the Kestrolane API, allowing QVR to "
                     "remotely trigger playbook actions on this server's containers.\n\nExamples: kestrolane daemon "
                     "kestrolane daemon --foreground";
}

Answer run(Context& ctx, const Daemon& args) {
    api::Config config;
    try {
        config = api::load_config(ctx.roots);
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to load config. Run 'kestrolane init' first.");
    }
    // Every line reaches the terminal (or the log file behind a pipe) as it
    // happens, through the context's writer (which flushes each text): the
    // daemon never ends on its own to hand back an answer.
    kl::daemon::LinePrinter print = [&ctx](const std::string& line) { ctx.out.text(line + "\n"); };
    print(fmt::format("{} Kestrolane daemon starting...", style::bold_cyan("DAEMON")));
    // The address is the operator's file's text: shown escaped, as every
    // other command shows it.
    print(fmt::format("  API: {}", kl::terminal_safe(kl::http::mask_credentials(config.api_url))));
    print(fmt::format("  Mode: {}", args.foreground ? "foreground" : "foreground (daemon mode not yet implemented)"));
    const std::string ws_url = kl::daemon::derive_ws_url(config.api_url);
    print(fmt::format("  WS:  {}", kl::terminal_safe(kl::http::mask_credentials(ws_url))));
    print("");

    kl::daemon::HandlerOptions options;
    options.adopted_root = ctx.roots.adopted;
    options.docker = ctx.docker;
    kl::daemon::LoopHooks hooks;
    hooks.session = [&] { kl::daemon::run_daemon_session(ws_url, config.api_key, options, print); };
    hooks.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    hooks.print = print;
    kl::daemon::connection_loop(ws_url, hooks);
    return Answer::shown();
}

}  // namespace daemon

}  // namespace kl::cli
