/*
 * Ties the fields of `actions::List` to their options and gives the command a long help with an
 * example.
 */
#include "cli/v2/actions_cmd.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, actions::List& r) {
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
}

KL_CLI_ARGS(actions::List);

namespace actions {

void define(argparse::Command& cmd) {
    // Starts from the about text, so `cmd.about` must be filled in beforehand, as the tree builder
    // does.
    cmd.long_about = with_examples(cmd.about, "kestrolane actions list --target mysql");
}

}  // namespace actions

}  // namespace kl::cli
