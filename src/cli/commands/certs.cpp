#include "cli/commands/certs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/config_file.hpp"
#include "certs/report.hpp"
#include "deploy/cert_exports.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/terminal_safe.hpp"
#include "records/record.hpp"

namespace kl::cli::certs {

void define(argparse::Command& cmd) { cmd.long_about = with_examples(cmd.about, "kestrolane certs sync -o json", true); }

void define_sync(argparse::Command& cmd) {
    cmd.long_about = cmd.about + ".\n\nRoda pelo timer `kestrolane-certs-sync`, que o deploy instala.";
}

Answer run_sync(Context& ctx, const Sync&) {
    // A failed directory never hides the others: the whole report goes out
    // first, then the status says whether any failed.
    const kl::certs::CertSyncReport report = kl::certs::sync_export_dirs(
        api::resolve_data_root(ctx.roots), *ctx.docker, kl::deploy::deployed_cert_export_dirs(ctx.roots));
    const bool any_failed = std::any_of(report.itens.begin(), report.itens.end(),
                                        [](const kl::certs::CertSyncItem& item) { return item.erro.has_value(); });
    const int status = any_failed ? 1 : 0;

    if (ctx.format != output::OutputFormat::human) {
        Answer answer = Answer::payload("certs sync", records::to_yaml_value(report), nullptr);
        answer.status = status;
        return answer;
    }
    // Each failure on stderr where it falls among the lines done. Hosts come
    // from marker files and directories from the disk: escaped, they cannot
    // drive the terminal or break a line into two.
    std::string done;
    std::vector<Answer::Aside> failures;
    for (const kl::certs::CertSyncItem& item : report.itens) {
        const std::string host = terminal_safe(item.host), dir = terminal_safe(item.dir);
        if (item.feito)
            done += fmt::format("{}\t{}\t{}\n", kl::certs::human_name(*item.feito), host, dir);
        else
            failures.push_back(
                {fmt::format("ERRO\t{}\t{}: {}\n", host, dir, terminal_safe(item.erro.value_or(""))), done.size()});
    }
    Answer answer = Answer::text(std::move(done), status);
    answer.err = std::move(failures);
    return answer;
}

}  // namespace kl::cli::certs
