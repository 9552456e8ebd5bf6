#include "cli/commands/drift.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, DriftArgs& r) {
    b.field(r.instance_uid, option("instance_uid").conflicts("all").with_help(
                                "Instância a verificar (`manifests/<uid>/deploy.json`)"));
    b.field(r.all, option("all").conflicts("instance_uid").with_help("Verifica TODAS as instâncias com deploy-record"));
    b.field(r.cert_warn_days, option("cert_warn_days").with_default("14").with_help(
                                  "Dias antes do vencimento a partir dos quais o cert conta como `expiring`"));
    b.field(r.no_catalog, option("no_catalog").with_help(
                              "Não consulta o catálogo (dimensão `template` fica `skip`). Use offline ou quando o vorn "
                              "estiver fora"));
    b.field(r.output, option("output").with_short('o').with_default("human").with_help("Formato de saída"));
}

KL_CLI_ARGS(DriftArgs);

namespace drift {

void define(argparse::Command& cmd) {
    define_args<DriftArgs>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane drift --instance-uid memos-001 kestrolane drift --all -o json kestrolane "
                                   "drift --all --no-catalog --cert-warn-days 30",
                                   true);
}

}  // namespace drift

}  // namespace kl::cli
