/*
 * Gives the `update` command its single positional target and, through define, a long help made
 * from the short text and two examples.
 */
#include "cli/v2/update.hpp"

#include "cli/arguments.hpp"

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

}  // namespace update

}  // namespace kl::cli
