#include "cli/commands/env.hpp"

#include <string>

#include "cli/arguments.hpp"

namespace kl::cli {

namespace {
const char* const kEnvJsonHelp = "Atalho para `-o json`";
}  // namespace

template <class B>
void fields(B& b, EnvSetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância (o `--instance-uid` do deploy)"));
    b.field(r.key, positional("key").with_help("Nome do secret (`[A-Za-z0-9_-]`), ex.: `SMTP_PASS`"));
    b.field(r.value, positional("value")
                         .make_required()
                         .unless_present("from_stdin")
                         .conflicts("from_stdin")
                         .with_help("Valor. Fica no histórico do shell — prefira `--from-stdin`"));
    b.field(r.from_stdin, option("from_stdin").with_help("Lê o valor do stdin (remove UM newline final)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvUnsetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.key, positional("key").with_help("Nome do secret a remover"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvShowArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.reveal, option("reveal").with_help("Mostra os valores em claro (default: mascarados)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

KL_CLI_ARGS(EnvSetArgs);
KL_CLI_ARGS(EnvUnsetArgs);
KL_CLI_ARGS(EnvShowArgs);

namespace env {

namespace {
const std::string kSetExample = "kestrolane env set mail-001 SMTP_PASS 'k7pq2'";
const std::string kStdinExample =
    "printf '%s' \"$SMTP_PASS\" | kestrolane env set mail-001 SMTP_PASS --from-stdin";
const std::string kShowExample = "kestrolane env show mail-001                  # valores mascarados";
const std::string kRevealExample = "kestrolane env show mail-001 --reveal -o json";
const std::string kUnsetExample = "kestrolane env unset mail-001 SMTP_PASS";
}  // namespace

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about,
                                   kSetExample + " " + kStdinExample + " " + kShowExample + " " + kRevealExample + " " +
                                       kUnsetExample,
                                   true);
}

void define_set(argparse::Command& cmd) {
    define_args<EnvSetArgs>(cmd);
    cmd.long_about = cmd.about + ".\n\nO container em execução só recebe o valor depois de refazer o deploy.\n\nExamples: " +
                     kSetExample + " " + kStdinExample;
}

void define_unset(argparse::Command& cmd) {
    define_args<EnvUnsetArgs>(cmd);
    cmd.long_about = cmd.about +
                     ".\n\nNo próximo deploy o secret volta a ser resolvido pela cadeia de providers (e ao "
                     "placeholder, se `on_missing: placeholder`).\n\nExamples: " +
                     kUnsetExample;
}

void define_show(argparse::Command& cmd) {
    define_args<EnvShowArgs>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane env show mail-001 " + kRevealExample, true);
}

}  // namespace env

}  // namespace kl::cli
