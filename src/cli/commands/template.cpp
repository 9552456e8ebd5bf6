#include "cli/commands/template.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, TemplateNewArgs& r) {
    b.field(r.archetype, option("archetype").with_help(
                             "Archetype name (e.g. `application`, `asset`, `worker`, `static`, "
                             "`multi_component_saas`, `network_appliance`)"));
    b.field(r.species, option("species").with_help("Species slug for the new template"));
    b.field(r.out_file, option("out_file").with_long("out").with_alias("output-file").with_help(
                            "Optional output file. When omitted, the scaffold is printed to stdout"));
    b.field(r.version, option("version").with_default("0.1.0").with_help(
                           "Application version stamped into the scaffold (`app_version` field)"));
    b.field(r.family, option("family").with_default("uncategorized").with_help(
                          "Family/category for the scaffold (`family` field)"));
    b.field(r.repo, option("repo").with_help(
                        "Upstream source repository URL (`source.repo` field). Defaults to a `REPLACE_ME` "
                        "placeholder derived from the slug"));
    b.field(r.image, option("image").with_help(
                         "Container image reference (`image` field). Defaults to a `REPLACE_ME` placeholder derived "
                         "from the slug"));
    b.field(r.port, option("port").with_default("8080").with_help(
                        "Primary HTTP port (used for `PRIMARY_PORT` and `WEB_PORT`)"));
    b.field(r.listen_port, option("listen_port").with_default("5432").with_help(
                               "Asset listen port (used for `LISTEN_PORT` in asset archetypes)"));
    b.field(r.data_path, option("data_path").with_default("/data").with_help(
                             "Primary data path mount inside the container (`DATA_PATH`)"));
    b.field(r.provision_action, option("provision_action").with_help(
                                    "Provision action name (asset / multi_component archetypes)"));
}

KL_CLI_ARGS(TemplateNewArgs);

namespace template_cmd {

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about, "kestrolane template new --archetype application --species testapp");
}

}  // namespace template_cmd

}  // namespace kl::cli
