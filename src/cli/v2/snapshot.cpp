/*
 * Gives the `snapshot` command its one flag, --all, and its long help; define registers the
 * record's arguments first and then sets the text.
 */
#include "cli/v2/snapshot.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Snapshot& r) {
    b.field(r.all, option("all").with_help("Include all Docker containers, marking unmanaged ones as \"custom\""));
}

KL_CLI_ARGS(Snapshot);

namespace snapshot {

void define(argparse::Command& cmd) {
    define_args<Snapshot>(cmd);
    // Built from cmd.about at this moment, so a later change of the short text would not reach the
    // long one.
    cmd.long_about = cmd.about +
                     "\n\nOutputs a compact JSON with container categorization (asset/app/custom) and health status, "
                     "optimized for periodic collection by QVR client.\n\nExamples: kestrolane snapshot              "
                     "# JSON output (always JSON) kestrolane snapshot --all        # Include all Docker containers (not "
                     "just managed)";
}

}  // namespace snapshot

}  // namespace kl::cli
