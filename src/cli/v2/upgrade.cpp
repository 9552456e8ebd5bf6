/*
 * Gives the `upgrade` command its target and three flags, and has define register them and set the
 * long help with two examples.
 */
#include "cli/v2/upgrade.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Upgrade& r) {
    b.field(r.target, positional("target").with_help("Species name or deployment UID to upgrade"));
    b.field(r.skip_backup, option("skip_backup").with_help("Skip backup before upgrade (not recommended)"));
    b.field(r.force, option("force").with_help("Force upgrade even if no newer version is available"));
    // The help promises no backup, no pull and no new container, so whoever acts on this record
    // has to test the flag before the first of those steps.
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

}  // namespace upgrade

}  // namespace kl::cli
