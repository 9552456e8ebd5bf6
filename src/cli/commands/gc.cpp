/*
 * Plans the clean-up of leftover containers, volumes and records, and carries it out when `apply`
 * is set. run() loads the deploy records, gathers an inventory through Docker, lets the classifier
 * choose candidates, optionally removes them, and turns the result into a report. Warnings collect
 * in one string along the way, so that they reach stderr whether the run ends in a report or in an
 * error.
 */
#include "cli/commands/gc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "deploy/drift/drift.hpp"
#include "deploy/removal/gc.hpp"
#include "manifest/adoption_record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, GcArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "Restringe aos leftovers de UMA instância (record + containers dela)"));
    // Left false, run() skips the removal step and reports the same candidates as a plan.
    b.field(r.apply, option("apply").with_help("Executa as remoções (default: só planeja)"));
    b.field(r.include_failed, option("include_failed").with_help(
                                  "Remove também containers de instâncias FAILED/ABANDONED (forense some)"));
    b.field(r.include_running, option("include_running").with_help("Remove também containers órfãos que estão RODANDO"));
    b.field(r.include_volumes, option("include_volumes").with_help(
                                   "Remove também volumes dangling de instâncias FAILED/ABANDONED"));
    // run() picks the report's form from this option and does not look at ctx.format.
    b.field(r.output, option("output").with_short('o').with_default("human"));
}

KL_CLI_ARGS(GcArgs);

namespace gc {

void define(argparse::Command& cmd) {
    define_args<GcArgs>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane gc                          # planeja kestrolane gc --apply                  "
                                   "# remove o que é seguro kestrolane gc --instance-uid memos-001 --include-failed "
                                   "--apply",
                                   true);
}

Answer run(Context& ctx, const GcArgs& args) {
    // Checked before any record is read or Docker is asked, so a malformed uid ends the run with
    // nothing touched.
    if (args.instance_uid)
        kl::with_context("--instance-uid inválido", [&] { kl::manifest::validate_uid(*args.instance_uid); });
    // Loaded for the whole home even when one uid was given; the classifier receives the uid and
    // does the narrowing.
    const auto records = kl::drift::load_deploy_records(ctx.roots.home);
    // Warnings go to stderr before the report, and still show when the run
    // fails after them.
    std::string warned;
    // none_of is true for an empty list, so a home without records gives this warning too. It does
    // not stop the run.
    if (args.instance_uid && std::none_of(records.begin(), records.end(), [&](const auto& r) {
            return r.instance_uid == *args.instance_uid;
        }))
        warned += fmt::format("aviso: sem deploy-record para `{}` em {} — só containers rotulados com esse uid entram\n",
                              *args.instance_uid, ctx.roots.manifests().string());

    std::vector<kl::removal::GcCandidate> candidates;
    try {
        const auto inventory = kl::removal::gather_gc_inventory(*ctx.docker, ctx.roots, records);
        std::vector<std::string> warnings;
        candidates = kl::removal::classify_gc_candidates(
            records, inventory, {args.instance_uid, args.include_failed, args.include_running, args.include_volumes},
            warnings);
        // Copied before the removal starts, so that a removal that throws still shows them.
        for (const auto& w : warnings) warned += "aviso: " + w + "\n";
        if (args.apply) kl::removal::remove_gc_candidates(candidates, *ctx.docker, ctx.roots.cache);
    } catch (const kl::Error& e) {
        // With nothing to warn about the error goes on unchanged; otherwise it travels inside an
        // Answer together with the warnings.
        if (warned.empty()) throw;
        return Answer::failed_after("", std::move(warned), e);
    }
    // `candidates` is moved away here; later steps must read report.candidates.
    const auto report = kl::removal::gc_report(args.apply, std::move(candidates));

    // The report stands alone on stdout, bare in the machine formats; a
    // failed removal fails the command only after it was printed whole.
    Answer answer = Answer::text(args.output == OutputFormat::human
                                     ? kl::removal::render_gc_human(report)
                                     : kl::removal::render_gc_machine(report, args.output));
    answer.on_stderr(std::move(warned));
    const auto failed = std::count_if(report.candidates.begin(), report.candidates.end(),
                                      [](const auto& c) { return c.removed == false; });
    // The error is attached to the finished answer and not thrown, because a throw here would lose
    // the report.
    if (failed > 0)
        answer.then_fail = std::make_shared<const kl::Error>(fmt::format("gc: {} remoção(ões) falharam", failed));
    return answer;
}

}  // namespace gc

}  // namespace kl::cli
