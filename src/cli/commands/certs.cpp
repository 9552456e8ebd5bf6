#include "cli/commands/certs.hpp"

#include "cli/arguments.hpp"

namespace kl::cli::certs {

void define(argparse::Command& cmd) { cmd.long_about = with_examples(cmd.about, "kestrolane certs sync -o json", true); }

void define_sync(argparse::Command& cmd) {
    cmd.long_about = cmd.about + ".\n\nRoda pelo timer `kestrolane-certs-sync`, que o deploy instala.";
}

}  // namespace kl::cli::certs
