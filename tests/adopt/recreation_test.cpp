// Drift items kept as overrides of the adoption record, or accepted into the
// recreation script the operator runs by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adopt/recreation.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace {

using kl::adopt::AdoptDimension;
using kl::adopt::AdoptDriftItem;
using kl::adopt::MountKind;
using kl::adopt::ObservedSpec;
// Checks both ends of a drift decision without running Docker or a shell. Kept items are folded
// one by one into a manifest's overrides, and accepted ones become a plan that is then rendered as
// bash text and compared whole. The template and observed container built below supply the two
// sides, and this empty optional marks the side on which an item has no value. Throughout, secret
// values must stay out of what is written.
const std::optional<std::string> no_value;

// The argument is appended as raw YAML, so it must hold top-level sections starting at column
// zero; left empty, the template exports nothing.
kl::playbook::v3::TemplateV3 tpl(const std::string& sections = "") {
    return kl::playbook::v3::read_template_text(
        "spec: '3'\nidentity: {slug: db, name: db, archetype: asset, app_version: '1', family: db, links: {repo: "
        "https://example.com/db}}\nimage: mariadb:11\n" + sections);
}

TEST(Recreation, ShellQuote) {
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added, and the text reopened.
    EXPECT_EQ(kl::adopt::shell_quote("it's"), "'it'\\''s'");
    // Without the empty pair of quotes the argument would vanish from the command line and shift
    // those after it.
    EXPECT_EQ(kl::adopt::shell_quote(""), "''");
    // Nothing expands within single quotes, so substitutions, backticks and double quotes pass
    // through unchanged.
    EXPECT_EQ(kl::adopt::shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

TEST(Recreation, OverridesPerItem) {
    const auto plain = tpl();
    // Exporting a secret as admin_credentials is what makes the admin variable be recorded under
    // the secret's name, root_password.
    const auto exporting = tpl("provides:\n  exports:\n    - {from: secrets.root_password, to: admin_credentials}\n");
    kl::manifest::Overrides o;
    // Each item reads key, local value, template value, code, dimension. TZ and /x have no local
    // value, so there is nothing to keep, and neither port item leaves an override.
    const std::vector<AdoptDriftItem> items = {
        {"LOG_LEVEL", "debug", "info", "value_differs", AdoptDimension::Env},
        {"DB_PASSWORD", "hunter2", no_value, "only_local", AdoptDimension::Env},
        {"MARIADB_ROOT_PASSWORD", "pw", no_value, "only_local", AdoptDimension::Env},
        {"TZ", no_value, "UTC", "template_default_available", AdoptDimension::Env},
        {"/data", "datavol", no_value, "extra_local", AdoptDimension::Volumes},
        {"/x", no_value, "/x", "missing_locally", AdoptDimension::Volumes},
        {"net-a", "net-a", no_value, "extra_local", AdoptDimension::Networks},
        {"5432", "15432", no_value, "published_port", AdoptDimension::Ports},
        {"5432", "published", "internal", "publish_differs", AdoptDimension::Ports},
        {"image", "10", "11", "version_differs", AdoptDimension::Image},
        {"image_repo", "my/mariadb", "mariadb", "version_differs", AdoptDimension::Image},
    };
    for (const auto& item : items) kl::adopt::record_override(o, item, "mariadb", exporting);
    // Secret-looking variables are kept by name with no value, so hunter2 and pw never reach the
    // overrides; LOG_LEVEL keeps its local value.
    EXPECT_EQ(o.env, (std::vector<kl::manifest::OverrideEnv>{
                         {"LOG_LEVEL", "debug"}, {"DB_PASSWORD", std::nullopt}, {"root_password", std::nullopt}}));
    EXPECT_EQ(o.volumes, (std::vector<kl::manifest::OverrideMount>{{"/data", "datavol"}}));
    EXPECT_EQ(o.networks, (std::vector<std::string>{"net-a"}));
    // The tag and the repository arrive as separate items and fill separate fields, so either can
    // be overridden alone.
    EXPECT_EQ(o.image_tag, "10");
    EXPECT_EQ(o.image_repo, "my/mariadb");
    // Without the export the admin key keeps its own name.
    kl::manifest::Overrides p;
    kl::adopt::record_override(p, items[2], "mariadb", plain);
    EXPECT_EQ(p.env, (std::vector<kl::manifest::OverrideEnv>{{"MARIADB_ROOT_PASSWORD", std::nullopt}}));
    // The export's target is not enough: its source must be a secret, and inputs.x is not one.
    EXPECT_EQ(kl::adopt::exported_admin_secret(tpl("provides:\n  exports:\n    - {from: inputs.x, to: admin_credentials}\n")),
              std::nullopt);
}

// Holds a variant for each rendering rule: a label with a quote, two networks, a read-only bind
// beside a writable volume, a published port beside an unpublished one, and a secret that must not
// surface.
ObservedSpec observed_db() {
    ObservedSpec s;
    s.image_repo = "mariadb";
    s.image_tag = "10";
    s.restart = "unless-stopped";
    s.labels = {{"app", "it's"}};
    s.networks = {"a", "b"};
    s.mounts = {{"/etc/app", "/srv/conf", true, MountKind::bind}, {"/var/lib/mysql", "data", false, MountKind::volume}};
    s.ports = {{"tcp", 13306, 3306}, {"udp", std::nullopt, 53}};
    s.env = {{"MARIADB_ROOT_PASSWORD", "never-in-a-script"}};
    return s;
}

TEST(Recreation, HotFixOnlyForAMissingNetwork) {
    // Docker can connect a running container to a network, so this item alone needs no removal.
    const auto plan =
        kl::adopt::build_recreation_plan({{"public", no_value, "public", "missing_locally", AdoptDimension::Networks}},
                                         observed_db());
    EXPECT_FALSE(plan.needs_recreate);
    // The name contains a space to show that it is quoted in the command and in the header comment
    // alike.
    EXPECT_EQ(kl::adopt::render_recreation_script(plan, "my db"),
              "#!/usr/bin/env bash\nset -euo pipefail\n\n# Plano de recriação gerado por `kestrolane adopt` — revise "
              "antes de rodar.\n# Container: 'my db'\n\n\n# --- Correções a quente (sem recriar o container) ---\n"
              "docker network connect 'public' 'my db'\n");
    // With nothing accepted there is no script at all, rather than one holding only its header.
    EXPECT_EQ(kl::adopt::render_recreation_script(kl::adopt::build_recreation_plan({}, observed_db()), "db"), std::nullopt);
}

TEST(Recreation, FullScriptForEachAcceptedKind) {
    const std::vector<AdoptDriftItem> accepted = {
        {"TZ", no_value, "Europe/Lisbon", "template_default_available", AdoptDimension::Env},
        {"/backup", no_value, "/backup", "missing_locally", AdoptDimension::Volumes},
        {"9104", no_value, "9104", "missing_locally", AdoptDimension::Ports},
    };
    const auto plan = kl::adopt::build_recreation_plan(accepted, observed_db());
    EXPECT_TRUE(plan.needs_recreate);
    const auto script = kl::adopt::render_recreation_script(plan, "db");
    // Stops the test here, since the next check dereferences the optional.
    ASSERT_TRUE(script);
    // Order matters in the expected text: the environment is read from the old container before it
    // is removed, and set -e ends the script if that read fails, so the removal is not reached.
    // The first network goes on docker run and the second is connected afterwards. The unpublished
    // 53/udp gives no -p, and the image keeps the observed tag 10, not the template's 11.
    EXPECT_EQ(*script,
              "#!/usr/bin/env bash\nset -euo pipefail\n\n# Plano de recriação gerado por `kestrolane adopt` — revise "
              "antes de rodar.\n# Container: 'db'\n\n"
              "# --- Recriação (necessária para os itens abaixo) ---\n"
              "# env / template_default_available: variável 'TZ' (valor omitido do script — pode ser segredo; revise "
              "no $ENVFILE)\n"
              "# volume / missing_locally: local=None template=Some(\"/backup\")\n"
              "# port / missing_locally: local=None template=Some(\"9104\")\n\n"
              "ENVFILE=$(mktemp)\numask 077\ntrap 'rm -f \"$ENVFILE\"' EXIT\n"
              "docker inspect --format '{{range .Config.Env}}{{println .}}{{end}}' 'db' > \"$ENVFILE\"\n"
              "docker rm -f 'db'\n\n"
              "docker run -d \\\n  --name 'db' \\\n  --restart 'unless-stopped' \\\n  --label 'app=it'\\''s' \\\n"
              "  --network 'a' \\\n  -v '/srv/conf':'/etc/app':ro \\\n  -v 'data':'/var/lib/mysql' \\\n"
              "  -p '13306':'3306'/'tcp' \\\n  --env-file \"$ENVFILE\" \\\n  'mariadb:10'\n"
              "docker network connect 'b' 'db'\n\n"
              "# TODO: revisar a variável 'TZ' no $ENVFILE gerado abaixo antes de rodar (código: "
              "template_default_available)\n"
              "# TODO: volume ausente aceito para /backup — defina a origem (host path ou nome do volume) e adicione "
              "'-v <origem>:/backup' ao comando abaixo antes de rodar\n");
    // Neither the template's value nor the container's secret is written.
    EXPECT_EQ(script->find("Europe/Lisbon"), std::string::npos);
    // The secret was in the observed record handed to the plan; the script instead fetches the
    // environment from Docker when it runs.
    EXPECT_EQ(script->find("never-in-a-script"), std::string::npos);
    // The quote, backslash and newline are escaped, so a value printed in this form stays on one
    // line. In the script's comment lines a raw newline would end the comment and leave the rest
    // to run as shell.
    EXPECT_EQ(kl::adopt::debug_optional(std::string("a\"b\\\n")), "Some(\"a\\\"b\\\\\\n\")");
}

}  // namespace
