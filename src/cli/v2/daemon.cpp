/*
 * Ties the `foreground` flag to its field and defines the command's arguments and long help.
 */
#include "cli/v2/daemon.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Daemon& r) {
    b.field(r.foreground, option("foreground").with_help("Run in foreground (don't daemonize, log to stdout)"));
}

KL_CLI_ARGS(Daemon);

namespace daemon {

void define(argparse::Command& cmd) {
    define_args<Daemon>(cmd);
    // Appends to the about text, which must therefore be set before this runs; the tree builder
    // assigns it before calling `define`.
    cmd.long_about = cmd.about +
                     "\n\nThe daemon mode keeps a WebSocket connection open to the Kestrolane API, allowing QVR to "
                     "remotely trigger playbook actions on this server's containers.\n\nExamples: kestrolane daemon "
                     "kestrolane daemon --foreground";
}

}  // namespace daemon

}  // namespace kl::cli
