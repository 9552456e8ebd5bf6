#include "cli/commands/validate.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

namespace {
// The fixed root that the template loader searches without --templates-dir.
const char* const kCatalogRoot = "/opt/kestrolane/templates";
}  // namespace

template <class B>
void fields(B& b, ValidateArgs& r) {
    b.field(r.species, option("species").with_help("Template species (e.g. `wordpress`, `memos`)"));
    b.field(r.source, option("source").with_default("local").with_help("Where to read the template from"));
    b.field(r.channel, option("channel").with_default("stable").with_help(kChannelHelp).with_long_help(
                           channel_long_help("validate")));
    b.field(r.templates_dir, option("templates_dir").with_help(std::string("Override the local templates root (default: `") +
                                                               kCatalogRoot + "/**/<species>.yaml` search)"));
    b.field(r.headless,
            option("headless")
                .with_help("Preflight de prontidão HEADLESS: secret sem fonte headless, hook com action "
                           "desconhecida/sem command/path de host× container, need sem options ou com param fora do "
                           "contrato do dispatcher, appliance sem docker.sock. Erros reprovam (exit 2)"));
    b.field(r.json, option("json")
                        .with_help("Machine-readable JSON output wrapped in Envelope v2.0")
                        .with_long_help("Machine-readable JSON output wrapped in Envelope v2.0.\n\nDeprecated alias "
                                        "for `--output json`. Will be removed in a future release. When set, takes "
                                        "precedence over `--output`."));
    b.field(r.output, option("output")
                          .with_short('o')
                          .with_default("human")
                          .with_help("Output format for the command result")
                          .with_long_help("Output format for the command result.\n\n- `human` (default): colored, "
                                          "formatted terminal output. - `json`: Envelope v2.0 JSON wrapping a "
                                          "[`ValidateData`] payload. - `yaml`: Envelope v2.0 YAML with the same "
                                          "shape as `json`."));
    const std::string fix =
        "Auto-fix legacy `{{...}}` reference syntax to canonical `${...}` (SPEC §6) and **write the result back** to "
        "the source file";
    b.field(r.fix, option("fix").with_help(fix).with_long_help(
                       fix +
                       ".\n\nWithout this flag the lint runs in dry-run mode: it prints the rewrites it *would* apply "
                       "(a diff) and changes nothing on disk. With `--fix` the rewrites are persisted. Only "
                       "meaningful for `--source local` (there is no file to write back for remote templates)."));
    b.field(r.offline,
            option("offline").with_help(
                "Skip network entirely when cross-checking `needs.*.per_instance` functions against provider templates. "
                "Provider lookups fall back to the on-disk fetcher cache (or `--templates-dir`); any need that can't "
                "be resolved this way degrades to a `needs.function_unverifiable` WARNING instead of an ERROR — never "
                "a silent pass, but also never a hard failure over something a disconnected sandbox can't prove "
                "either way. Mirrors `deploy --offline`"));
}

KL_CLI_ARGS(ValidateArgs);

namespace validate {

void define(argparse::Command& cmd) {
    define_args<ValidateArgs>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane validate --species memos --source local");
}

}  // namespace validate

}  // namespace kl::cli
