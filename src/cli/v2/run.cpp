/*
 * Ties the Run record to the words of the command line, then registers them and the long help with
 * the parser's command in define.
 */
#include "cli/v2/run.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Run& r) {
    b.field(r.action, positional("action").with_help(
                          "Action slug to execute (e.g. dump-database, restart, clear-cache)"));
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    // Repeats collect in a vector of strings, so KEY=VALUE is not split at this stage.
    b.field(r.params, option("params").with_long("set").with_short('s').with_value_name("KEY=VALUE").with_help(
                          "Action parameters (repeatable)"));
    // Has to name the same source as the initialiser in Run, or a parsed record and a
    // default-built one would differ.
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
    b.field(r.force, option("force").with_help("Skip confirmation for dangerous actions"));
}

KL_CLI_ARGS(Run);

namespace run {

void define(argparse::Command& cmd) {
    define_args<Run>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane run dump-database --target mysql kestrolane run restart --target "
                                   "kl_mysql_abc123 kestrolane run create-database --target mysql --set db_name=blog "
                                   "kestrolane run clear-cache --target wordpress");
}

}  // namespace run

}  // namespace kl::cli
