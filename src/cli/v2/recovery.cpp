/*
 * Describes the arguments of `recovery restore` and `recovery snapshot` to the parser and writes
 * the long help of the group.
 */
#include "cli/v2/recovery.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, recovery::Restore& r) {
    b.field(r.instance, positional("instance").with_help("Instance ID (see `kestrolane recovery list`)"));
}

template <class B>
void fields(B& b, recovery::Snapshot& r) {
    // The field is a std::optional, which stays empty when --all stands in for the id.
    b.field(r.instance, positional("instance").with_help("Instance ID; omitido com --all"));
    b.field(r.all, option("all").with_help("Todas as instâncias legadas com container rodando"));
}

KL_CLI_ARGS(recovery::Restore);
KL_CLI_ARGS(recovery::Snapshot);

namespace recovery {

void define(argparse::Command& cmd) {
    // Copies cmd.about as it is now, so the short text has to be set before this call.
    cmd.long_about = cmd.about +
                     "\n\nRestore re-runs the deploy pipeline from the local manifest (secrets/key-files/volumes are "
                     "reused when still available).\n\nExamples: kestrolane recovery list              # restorable "
                     "instances + readiness kestrolane recovery restore <id>      # restore one instance";
}

}  // namespace recovery

}  // namespace kl::cli
