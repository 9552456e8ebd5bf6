/*
 * Describes the command line of the `commands` group: which options fill the arguments of its list
 * and run forms, and the group's long help text. Nothing is executed here; the bindings only fill
 * the argument structs.
 */
#include "cli/commands/comandos.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, commands::ListArgs& r) {
    b.field(r.instance, option("instance").with_help("instance_uid (ou uid de asset adotado)"));
    b.field(r.templates_dir, option("templates_dir").with_help(
                                 "Diretório de templates locais — só para instância sem snapshot (teste)"));
}

template <class B>
void fields(B& b, RunArgs& r) {
    b.field(r.instance, option("instance"));
    // The only positional of the command; the other members are named options, as in `commands run
    // --instance mysql-001 user-add --values -`.
    b.field(r.slug, positional("slug").with_help("Slug do comando"));
    b.field(r.values, option("values").with_help("JSON com os valores: `-` lê do stdin; senão, caminho de arquivo"));
    b.field(r.confirm, option("confirm").with_help("Confirma comando marcado como perigoso"));
    b.field(r.templates_dir, option("templates_dir"));
}

KL_CLI_ARGS(commands::ListArgs);
KL_CLI_ARGS(RunArgs);

namespace comandos {

void define(argparse::Command& cmd) {
    // Extends the short description, so `cmd.about` has to be set before this runs.
    cmd.long_about = cmd.about +
                     ".\n\nOs valores vão por stdin em JSON, nunca pela linha de comando — o argv aparece no `ps` do "
                     "host.\n\nExamples: kestrolane commands list --instance mysql-001 -o json echo "
                     "'{\"username\":\"app\",\"password\":\"troque-me\",\"access\":\"leitura\"}' | \\ kestrolane "
                     "commands run --instance mysql-001 user-add --values - -o json";
}

}  // namespace comandos

}  // namespace kl::cli
