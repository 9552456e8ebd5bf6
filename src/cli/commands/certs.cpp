#include "cli/commands/certs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/config_file.hpp"
#include "certs/report.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/fault.hpp"
#include "records/record.hpp"

namespace kl::cli::certs {

void define(argparse::Command& cmd) { cmd.long_about = with_examples(cmd.about, "kestrolane certs sync -o json", true); }

void define_sync(argparse::Command& cmd) {
    cmd.long_about = cmd.about + ".\n\nRoda pelo timer `kestrolane-certs-sync`, que o deploy instala.";
}

Answer run_sync(Context& ctx, const Sync&) {
    // A failed directory never hides the others: the whole report goes out
    // first, then the status says whether any failed.
    const kl::certs::CertSyncReport report = kl::certs::sync_export_dirs(api::resolve_data_root(ctx.roots));
    const bool any_failed = std::any_of(report.itens.begin(), report.itens.end(),
                                        [](const kl::certs::CertSyncItem& item) { return item.erro.has_value(); });
    const int status = any_failed ? 1 : 0;

    if (ctx.format != output::OutputFormat::human) {
        Answer answer = Answer::payload("certs sync", records::to_yaml_value(report), nullptr);
        answer.status = status;
        return answer;
    }
    for (const kl::certs::CertSyncItem& item : report.itens) {
        if (item.feito)
            ctx.out.text(fmt::format("{}\t{}\t{}\n", kl::certs::human_name(*item.feito), item.host, item.dir));
        else
            write_stderr(fmt::format("ERRO\t{}\t{}: {}\n", item.host, item.dir, item.erro.value_or("")));
    }
    return Answer::shown(status);
}

}  // namespace kl::cli::certs
