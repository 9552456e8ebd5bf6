#include "cli/commands/adopt.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, AdoptArgs& r) {
    b.field(r.container, positional("container").with_help("Nome do container a adotar"));
    b.field(r.class_, option("class").with_help("Classe do asset (ex: `relational`, `cache`, `document`)"));
    b.field(r.species, option("species").with_help("Species do template a comparar (ex: `mysql`, `redis`)"));
    b.field(r.uid, option("uid").with_help("UID a registrar. Default: nome do container"));
    b.field(r.accept_template_defaults,
            option("accept_template_defaults")
                .conflicts("override_local")
                .with_help("Aceita o que o template propõe E que não colide (itens de drift viram alvo de "
                           "recriação/hot-fix)"));
    b.field(r.override_local,
            option("override_local")
                .conflicts("accept_template_defaults")
                .with_help("Registra como override todo ponto onde o local diverge (preserva o container como está "
                           "— nada de drift entra no plano de recriação)"));
    b.field(r.dry_run, option("dry_run").with_help("Não escreve nada — só mostra o que seria feito"));
    b.field(r.yes, option("yes").with_short('y').with_help(
                       "Pula confirmações interativas (obrigatório sem tty e em modo JSON)"));
    b.field(r.output,
            option("output")
                .with_short('o')
                .with_default("human")
                .with_help("Formato de saída: `human` (default) ou `json`")
                .with_long_help("Formato de saída: `human` (default) ou `json`.\n\nMesmo id e mesmo tipo do "
                                "`--output` global (`kl_output::OutputFormat`): um campo de outro tipo sob o id "
                                "`output` colidiria com a opção global e faria a leitura tipada falhar em tempo de "
                                "execução. Redefinir a opção localmente com o mesmo tipo é o padrão que "
                                "`DeployArgs`/`UndeployArgs` já seguem."));
    b.field(r.json, option("json").with_help(
                        "Alias de `-o json`. Os dois funcionam (via `kl_output::resolve_output_format`)"));
    b.field(r.admin_password_stdin,
            option("admin_password_stdin")
                .with_help("Lê a senha admin do stdin (modo não-interativo), quando ela não está presente no env "
                           "observado do container"));
    b.field(r.allow_unverified_credential,
            option("allow_unverified_credential")
                .with_help("Prossegue mesmo quando a species não tem verificação de credencial admin conhecida "
                           "(`creds::admin_env_keys` devolve slice vazio). Sem esta flag a adoção é recusada (exit "
                           "13): um asset adotado sem verificação nenhuma é pior que nunca adotado — a falha só "
                           "aparece no primeiro deploy que precisar da credencial, longe da causa"));
    const std::string source = "De onde ler o template da species (mesmo flag de `validate`/`deploy`)";
    b.field(r.source,
            option("source").with_default("local").with_help(source).with_long_help(
                source +
                ".\n\nDefault `local`: lê de `/opt/kestrolane/templates/<species>.yaml` (ou `--templates-dir`) e só "
                "cai pro vorn API remoto quando o arquivo local não existe (`load_template_yaml` já faz esse "
                "fallback sozinho). Antes deste flag, `adopt` chamava direto `TemplateLoadSource::Remote` sem opção "
                "nenhuma — uma adoção com template já em disco falhava com 404 sempre que a API estava fora do ar, "
                "mesmo sem precisar dela."));
    b.field(r.channel, option("channel").with_default("stable").with_help(
                           "Canal de release a pedir no fetch remoto (`--source remote` e o fallback remoto de "
                           "`--source local`). Mesmo default do resto do CLI: `stable`"));
    b.field(r.offline, option("offline").with_help(
                           "Não toca a rede: pula a revalidação do template contra o catálogo e usa a cópia local "
                           "como está. O envelope marca `template_freshness: unverified-offline`. Espelha `deploy "
                           "--offline` / `validate --offline`"));
}

KL_CLI_ARGS(AdoptArgs);

namespace adopt {

void define(argparse::Command& cmd) {
    define_args<AdoptArgs>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane adopt mysql --class relational --species mysql --dry-run kestrolane "
                                   "adopt mysql --class relational --species mysql --accept-template-defaults --yes "
                                   "kestrolane adopt mysql --class relational --species mysql --override-local -o json "
                                   "--yes",
                                   true);
}

}  // namespace adopt

}  // namespace kl::cli
