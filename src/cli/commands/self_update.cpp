#include "cli/commands/self_update.hpp"

#include <system_error>

#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/utf8.hpp"
#include "self_update/self_update.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, SelfUpdate& r) {
    b.field(r.path, option("path").with_short('p').with_help(
                        "Installation path for the binary (auto-detects current binary location if not specified)"));
    b.field(r.url, option("url").with_short('u').with_help("Alternative download URL"));
    b.field(r.force, option("force").with_short('f').with_help("Force reinstall even if already on latest version"));
    b.field(r.channel, option("channel").with_default("stable").with_help(
                           "Update channel: stable (default) or rc (release candidate)"));
    b.field(r.rc, option("rc").with_help("Use release candidate channel (shortcut for --channel rc)"));
    b.field(r.check, option("check").with_short('c').with_help("Only check for updates, don't download"));
    b.field(r.json, option("json").with_help("Output JSON result to stdout (for automation)"));
}

KL_CLI_ARGS(SelfUpdate);

namespace self_update {

void define(argparse::Command& cmd) {
    define_args<SelfUpdate>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane self-update              # update to latest kestrolane self-update "
                                   "--check      # check for updates only kestrolane self-update --force      # force "
                                   "reinstall kestrolane self-update --channel rc # use release candidate");
}

std::filesystem::path resolve_self_binary(const std::optional<std::string>& path) {
    if (path) return *path;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty() && kl::is_valid_utf8(self.native())) return self;
    return "/opt/kestrolane/kestrolane";
}

Answer run(Context& ctx, const SelfUpdate& args) {
    ::kl::self_update::Options options;
    options.install_path = resolve_self_binary(args.path);
    options.url = args.url;
    options.channel = args.rc ? "rc" : args.channel;
    options.force = args.force;
    options.check = args.check;
    options.json = args.json;
    // Read before anything is downloaded: a config.yaml that does not read
    // stops the run here rather than after a download it could not check.
    if (!args.check) options.release_public_key = api::configured_release_public_key(ctx.roots);
    // The lines before each wait are shown as the run goes: it may wait
    // minutes on the download before it knows how it ends.
    const auto show = [&ctx, json = args.json](std::string_view text) { json ? ctx.err(text) : ctx.out.text(text); };
    ::kl::self_update::Outcome outcome = ::kl::self_update::run_self_update(options, show);
    // With --json the report is the stdout text and the human lines go to
    // stderr before it.
    Answer answer = args.json ? Answer::text(std::move(outcome.report)).on_stderr(std::move(outcome.text))
                              : Answer::text(std::move(outcome.text));
    answer.then_fail = std::move(outcome.failure);
    return answer;
}

}  // namespace self_update

}  // namespace kl::cli
