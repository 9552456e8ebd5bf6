/*
 * Binds the drift options and connects the drift checker to the command's context. `run` selects
 * the deploy records first, then gives `check_drift` the Docker runtime and two callbacks, one
 * fetching a species' remote template and one locating Traefik's ACME data. The text and the exit
 * status both come from the one report it returns.
 */
#include "cli/commands/drift.hpp"

#include <chrono>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "deploy/drift/drift.hpp"
#include "deploy/readiness/probes.hpp"
#include "observe/traefik_acme.hpp"
#include "templates/sources.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, DriftArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "Instância a verificar (`manifests/<uid>/deploy.json`)"));
    b.field(r.all, option("all").with_help("Verifica TODAS as instâncias com deploy-record"));
    // The same 14 is the initialiser in `DriftArgs`; change both together.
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

Answer run(Context& ctx, const DriftArgs& args) {
    // Selection errors come before anything is printed: the process entry
    // reports them with status 1.
    const auto records = kl::drift::select_drift_records(ctx.roots.home, args.instance_uid, args.all);
    // Taken once and cut to whole seconds, so all selected instances are measured against the same
    // instant: 12:00:07.9 becomes 12:00:07.
    const auto now = std::chrono::floor<std::chrono::seconds>(ctx.clock());
    const auto setup = kl::templates::source_setup(ctx.roots);
    // The callbacks hold `setup` and `ctx` by reference, so `probes` must not be used after this
    // function returns.
    kl::drift::DriftProbes probes{
        *ctx.docker,
        [&](const std::string& species) { return kl::templates::fetch_template_remote(setup, species, false); },
        [&] { return kl::observe::locate_traefik_acme(*ctx.docker); },
    };
    const kl::drift::DriftReport report =
        kl::drift::check_drift(records, {args.cert_warn_days, args.no_catalog}, probes, now);
    // The whole report is written before the status says an instance drifted;
    // a report that could not be written fails the run instead.
    Answer answer = Answer::text(kl::drift::render_drift_report(report, args.output), report.drifted > 0 ? 3 : 0);
    answer.unwritten_text_fails = true;
    return answer;
}

}  // namespace drift

}  // namespace kl::cli
