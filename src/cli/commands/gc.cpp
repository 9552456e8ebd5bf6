#include "cli/commands/gc.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, GcArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "Restringe aos leftovers de UMA instância (record + containers dela)"));
    b.field(r.apply, option("apply").with_help("Executa as remoções (default: só planeja)"));
    b.field(r.include_failed, option("include_failed").with_help(
                                  "Remove também containers de instâncias FAILED/ABANDONED (forense some)"));
    b.field(r.include_running, option("include_running").with_help("Remove também containers órfãos que estão RODANDO"));
    b.field(r.include_volumes, option("include_volumes").with_help(
                                   "Remove também volumes dangling de instâncias FAILED/ABANDONED"));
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

}  // namespace gc

}  // namespace kl::cli
