#include "cli/commands/undeploy.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, UndeployArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "UID da instância (mesmo valor passado ao `deploy --instance-uid`)"));
    b.field(r.dry_run, option("dry_run").conflicts("apply").with_help(
                           "Imprime o plano de remoção e sai sem tocar em nada. É o comportamento DEFAULT (paridade "
                           "com `deploy`); a flag torna a intenção explícita"));
    b.field(r.apply, option("apply").conflicts("dry_run").with_help(
                         "Remove de verdade: containers + registro local (`manifests/<uid>/`). Dados em /data, "
                         "volumes legados e secrets são PRESERVADOS salvo `--purge-data`"));
    b.field(r.purge_data,
            option("purge_data")
                .with_help("Além dos containers: remove a árvore /data da instância (config staging, dados, "
                           "`dynamic/` do traefik >=3.0.5), volumes nomeados legados `{uid}-*` e o dir de secrets. "
                           "IRREVERSÍVEL. Exige digitar o instance_uid no prompt, ou `--yes`"));
    b.field(r.yes, option("yes").with_help(
                       "Pula a confirmação do purge (obrigatório sem TTY e em formato máquina)"));
    b.field(r.force, option("force").with_help(
                         "Prossegue com evidência degradada: record corrompido (remove o dir mesmo assim) ou template "
                         "irresolvível no purge (IGNORA `on_uninstall.preserve`)"));
    b.field(r.templates_dir,
            option("templates_dir")
                .with_value_name("DIR")
                .with_help("Resolve o template da instância de um diretório local (`<DIR>/<species>.yaml`, species "
                           "do deploy-record) — mesma semântica do `deploy --templates-dir`. Para instância cujo "
                           "template não está no catálogo (draft): com `--purge-data`, o `on_uninstall.preserve` é "
                           "honrado (sem precisar de `--force`) e o `on_decommission` das needs roda. Com a flag, "
                           "template ausente/inválido no DIR é ERRO (não cai no catálogo). Sem a flag: resolução "
                           "best-effort (cache local → catálogo). Só tem efeito com `--purge-data`"));
    b.field(r.output, option("output").with_short('o').with_default("human").with_help(
                          "Formato de saída: human (default) | json | yaml"));
}

KL_CLI_ARGS(UndeployArgs);

namespace undeploy {

void define(argparse::Command& cmd) {
    define_args<UndeployArgs>(cmd);
    cmd.long_about = with_examples(
        cmd.about,
        "kestrolane undeploy --instance-uid memos-001            # dry-run: só mostra o plano kestrolane undeploy "
        "--instance-uid memos-001 --apply    # remove containers + registro kestrolane undeploy --instance-uid "
        "memos-001 --apply --purge-data --yes   # + dados/volumes/secrets kestrolane undeploy --instance-uid draft-001 "
        "--apply --purge-data --yes --templates-dir ./templates   # template fora do catálogo");
}

}  // namespace undeploy

}  // namespace kl::cli
