#include "cli/commands/replace.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, PlanArgs& r) {
    b.field(r.species, option("species").with_help("Espécie do template que vai substituir o container atual"));
    b.field(r.antigo, option("antigo").with_help("Container do cliente que será substituído (nome)"));
    b.field(r.templates_dir,
            option("templates_dir").with_help("Diretório de templates local (opcional; senão usa o catálogo)"));
}

template <class B>
void fields(B& b, CutArgs& r) {
    b.field(r.species, option("species"));
    b.field(r.instance_uid, option("instance_uid"));
    b.field(r.antigo, option("antigo").with_help("Nome do container do cliente a substituir"));
    b.field(r.antigo_id, option("antigo_id").with_help(
                             "Id Docker do container autorizado. Conferido antes de tocar em nada: nome se reusa, "
                             "id não"));
    b.field(r.janela, option("janela").with_help(
                          "Teto, em segundos, do stop até o novo ficar saudável. Estourou → reverte sozinho"));
    b.field(r.volume, option("volume").with_default("parar_e_adotar").with_help(
                          "Dado em disco: `parar_e_adotar` (o novo assume o volume) ou `sem_volume`"));
    b.field(r.input, option("input"));
    b.field(r.templates_dir, option("templates_dir"));
    b.field(r.apply, option("apply"));
}

template <class B>
void fields(B& b, AlvoArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help("Instância cujo container antigo está retido"));
    b.field(r.apply, option("apply").with_help("Executa. Sem isto, só mostra o que faria"));
}

template <class B>
void fields(B& b, FinalizeArgs& r) {
    fields(b, r.alvo);
    b.field(r.yes, option("yes").with_help("Confirma a destruição do container antigo"));
}

KL_CLI_ARGS(PlanArgs);
KL_CLI_ARGS(CutArgs);
KL_CLI_ARGS(AlvoArgs);
KL_CLI_ARGS(FinalizeArgs);

namespace replace {

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane replace revert   --instance-uid app-001            # dry-run kestrolane "
                                   "replace revert   --instance-uid app-001 --apply kestrolane replace finalize "
                                   "--instance-uid app-001 --apply --yes",
                                   true);
}

}  // namespace replace

}  // namespace kl::cli
