/*
 * Ties the fields of `Ask` to their options and defines the command's arguments and long help.
 */
#include "cli/v2/ask.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Ask& r) {
    b.field(r.species, option("species").with_help("Species to inspect"));
    b.field(r.version, option("version").with_help("Version (optional, uses latest)"));
    // The default is given as text here and as `TemplateSource::remote` in the record; change both
    // together.
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
}

KL_CLI_ARGS(Ask);

namespace ask {

void define(argparse::Command& cmd) {
    define_args<Ask>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane ask --species mysql kestrolane ask --species redis kestrolane "
                                              "ask --species traefik --version 1.2");
}

}  // namespace ask

}  // namespace kl::cli
