/*
 * Sets up the arguments and long help of `verify` and decides which route a parsed Verify takes.
 * fields lets --all stand in for the target, define registers that with the command, and run picks
 * the route from the same two fields.
 */
#include "cli/v2/verify.hpp"

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "core/error.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Verify& r) {
    // Required unless --all is present, so `verify` with neither is turned down while parsing.
    b.field(r.target, positional("target").make_required().unless_present("all").with_help(
                          "Container name, species, or manifest ID to verify"));
    b.field(r.all, option("all").with_help("Verify all managed deployments"));
    b.field(r.fix, option("fix").with_help("Automatically fix detected issues"));
    b.field(r.verbose, option("verbose").with_short('v').with_help("Show detailed information"));
}
KL_CLI_ARGS(Verify);

namespace verify {

void define(argparse::Command& cmd) {
    define_args<Verify>(cmd);
    cmd.long_about = cmd.about +
                     "\n\nChecks if a deployed container matches its expected configuration: - Network membership "
                     "(should be in expected network, not in others) - Port exposure (matches template "
                     "specification) - Volume mounts (correct paths and names) - Image version (matches deployed "
                     "version)\n\nExamples: kestrolane verify mysql kestrolane verify mysql --fix     # auto-fix "
                     "issues kestrolane verify --all           # verify all deployments";
}

Answer run(Context&, const Verify& args) {
    // The report of every deployment and the single-target check arrive with
    // the inspection commands; until then each route says so.
    if (args.all) throw not_available("verify --all");
    // Repeats the parser's rule for a Verify built directly in code, where the target can be empty
    // without --all.
    if (!args.target) throw Error("Please specify a target or use --all");
    throw not_available("verify");
}

}  // namespace verify
}  // namespace kl::cli
