/*
 * Ties the `json` flag of `debug::Test` to its field and defines the arguments and long help of
 * `debug test`.
 */
#include "cli/v2/debug.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, debug::Test& r) {
    b.field(r.json, option("json").with_help("Output JSON instead of human-readable"));
}

KL_CLI_ARGS(debug::Test);

namespace debug {

void define_test(argparse::Command& cmd) {
    // Inside this namespace `Test` is `debug::Test`, the record whose `fields` overload stands
    // above.
    define_args<Test>(cmd);
    cmd.long_about = cmd.about +
                     "\n\nÚtil para entender o que o cliente expõe ao QVR, à ferramenta de operações irmã e às "
                     "integrações. Cada comando é executado como subprocess, com stdout/stderr/exit code "
                     "capturados.\n\nExamples: kestrolane debug test kestrolane debug test --json";
}

}  // namespace debug

}  // namespace kl::cli
