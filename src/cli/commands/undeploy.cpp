/*
 * Connects the `undeploy` command line to the removal code and turns its outcome into an answer.
 * run copies the arguments into a request, lends out Docker, the roots, template loaders and the
 * prompt through a host object, and calls plan_undeploy, which can call back into that host while
 * run is still active. A refusal is rethrown for human output and becomes an error envelope for
 * machine formats. Errors recorded in the returned data do not hide the result: it is printed
 * first, and the run then fails.
 */
#include "cli/commands/undeploy.hpp"

#include <fmt/format.h>

#include <memory>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "deploy/removal/undeploy.hpp"
#include "output/output_error.hpp"
#include "prompt/prompt.hpp"
#include "records/record.hpp"
#include "templates/catalog_client.hpp"
#include "templates/sources.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, UndeployArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "UID da instância (mesmo valor passado ao `deploy --instance-uid`)"));
    // Only the parser uses this flag, to refuse it together with --apply. It is not copied into
    // the request, where a false `apply` already stands for the dry run.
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
    // Uses cmd.about as the start of the long help, so the caller has to set it before calling
    // define.
    cmd.long_about = with_examples(
        cmd.about,
        "kestrolane undeploy --instance-uid memos-001            # dry-run: só mostra o plano kestrolane undeploy "
        "--instance-uid memos-001 --apply    # remove containers + registro kestrolane undeploy --instance-uid "
        "memos-001 --apply --purge-data --yes   # + dados/volumes/secrets kestrolane undeploy --instance-uid draft-001 "
        "--apply --purge-data --yes --templates-dir ./templates   # template fora do catálogo");
}

Answer run(Context& ctx, const UndeployArgs& args) {
    // Filled by position, with four flags in a row: apply, purge_data, yes, force. A changed order
    // in UndeployRequest would still compile and could pass --yes as --force.
    const kl::removal::UndeployRequest request{args.instance_uid, args.templates_dir, args.apply, args.purge_data,
                                               args.yes,          args.force,         args.output};
    // The first loader below captures this by reference, so it has to outlive the host; both are
    // locals of run, and setup is declared first.
    const auto setup = kl::templates::source_setup(ctx.roots);
    // Also filled by position. ctx.docker is dereferenced right here, so it must be set even for a
    // dry run, whereas ctx.prompt is touched only if one of the last two callbacks is called.
    kl::removal::UndeployHost host{
        *ctx.docker,
        ctx.roots,
        [&](const std::string& species) {
            return kl::templates::load_template_local_or_remote(setup, species, std::nullopt, false);
        },
        [&](const std::string& species) {
            // Unlike the loader above, this one does not use `setup`; it builds its catalogue
            // options anew on each call.
            return kl::templates::fetch_catalog_template(species, std::nullopt, false,
                                                         kl::templates::catalog_options(ctx.roots));
        },
        [&] { return ctx.prompt->stdin_terminal(); },
        [&](std::string_view question) { return ctx.prompt->typed_line(question); },
    };
    const bool machine = args.output != OutputFormat::human;

    // The dispatcher prints the envelopes, in the command's own format; a
    // refusal and a partial undeploy still fail the run after them.
    kl::removal::UndeployData data;
    try {
        // Covers the dry run and the real removal alike, since `apply` is part of the request.
        // Nothing after this call touches Docker or the prompt; the rest only presents the data.
        data = kl::removal::plan_undeploy(request, host);
    } catch (const kl::Error& e) {
        // A bare throw passes on the original exception, so human output gets no envelope and the
        // caller handles the error.
        if (!machine) throw;
        // An error that carries an output code keeps it in the envelope; one without is reported
        // as InternalError. The message is the text of the whole chain, not just its outermost
        // part.
        const auto* carried = kl::output::find_output_error(e);
        Answer refused = Answer::failure(
            "undeploy",
            kl::output::OutputError::make(carried ? carried->code : kl::output::ErrorCode::InternalError,
                                          kl::chain_text(e)),
            {}, std::make_shared<const kl::Error>(e));
        // The command's own --output decides the format, so a refusal comes in the same json or
        // yaml as a successful result would.
        refused.format = args.output;
        refused.unprintable_context = "failed to print error envelope: ";
        return refused;
    }

    Answer answer;
    if (machine) {
        answer = Answer::payload("undeploy", kl::records::to_yaml_value(data), {});
        answer.format = args.output;
    } else {
        const auto text = kl::removal::render_undeploy_human(data);
        answer = Answer::text(text.out + text.summary);
        // The length of `out` marks where the summary begins in the joined text, so the error text
        // is placed between the two. With 120 bytes of `out`, the position passed is 120.
        if (!text.err.empty()) answer.on_stderr(text.err, text.out.size());
    }
    // Applies to human and machine output alike, after the answer has been filled. Two recorded
    // errors give "undeploy parcial: 2 erro(s)" as the failure, and the data about what was done
    // is still in the answer.
    if (!data.errors.empty())
        answer.then_fail = std::make_shared<const kl::Error>(
            fmt::format("undeploy parcial: {} erro(s) — re-rode pra retomar", data.errors.size()));
    return answer;
}

}  // namespace undeploy

}  // namespace kl::cli
