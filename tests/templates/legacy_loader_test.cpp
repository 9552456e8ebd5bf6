/*
 * Turns template files of two layouts into one `Template` and checks what comes out. The first
 * test parses legacy text with `from_yaml` and runs `migrate_legacy_actions` by hand, to see how
 * the entries of the two hook lists end up in `actions`. The second goes through
 * `load_template_file`, which does the same migration for a legacy file and translates a
 * new-format one. Failures are compared as a chain of messages, outermost first, where the outer
 * one names the stage and the path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "records/record.hpp"
#include "support/support.hpp"
#include "templates/legacy_loader.hpp"

namespace {

namespace fs = std::filesystem;
using kl::playbook::ActionSpec;
using kl::playbook::Lifecycle;
using kl::playbook::Template;
using kl::records::YamlValue;
using kl::test::error_chain;
using kl::test::TempDir;
using kl::test::write_text;
using testing::ElementsAre;

// Ends with a newline so that tests can append further top-level keys. Its three lines count in
// the error position checked for `null.yml`.
const std::string kLegacy = "template: {id: tpl_pg_v1, version: '1'}\n"
                            "taxonomy: {kingdom: db, family: sql, species: pg, specimen: latest}\n"
                            "defaults: {image: postgres}\n";

TEST(LegacyActions, HooksBecomeActions) {
    Template t = Template::from_yaml(kLegacy +
                                     "pre_deploy:\n"
                                     "  - {name: Backup DB, action: exec, command: pg_dump}\n"
                                     "  - {name: '!!', action: exec, timeout: 5, command: [a, 1], working_dir: /w,"
                                     " slug: own, dangerous: true, one_shot: true, condition: c, component: web}\n"
                                     "post_deploy:\n"
                                     "  - {name: Grüße, action: docker_op, command: [a, b], timeout: 10s}\n"
                                     "actions:\n"
                                     "  - {name: ' ', slug: restart_web-server, type: exec, lifecycle: []}\n");
    // The steps run on the parsed template in place: the hook lists are emptied, and blank fields
    // of actions that were already there are filled in.
    kl::templates::migrate_legacy_actions(t);
    EXPECT_TRUE(t.pre_deploy.empty());
    EXPECT_TRUE(t.post_deploy.empty());
    // One action of its own, two from `pre_deploy` and one from `post_deploy`, in that order; the
    // indexes below rely on it.
    ASSERT_EQ(t.actions.size(), 4u);
    // A name of blanks counts as missing and is made from the slug `restart_web-server`.
    EXPECT_EQ(t.actions[0].name, "Restart Web Server");
    // An empty lifecycle list becomes `manual`; a hook instead gets the lifecycle of the list it
    // came from.
    EXPECT_EQ(t.actions[0].lifecycle, std::vector<Lifecycle>{Lifecycle::manual});

    const ActionSpec& backup = t.actions[1];
    EXPECT_EQ(backup.slug, "backup-db");
    EXPECT_EQ(backup.type, "exec");
    EXPECT_EQ(backup.lifecycle, std::vector<Lifecycle>{Lifecycle::pre_deploy});
    // A command given as text becomes a list of one element.
    EXPECT_EQ(backup.command, std::vector<std::string>{"pg_dump"});
    EXPECT_EQ(backup.timeout, "60s");
    EXPECT_EQ(backup.requires_status, "running");
    EXPECT_FALSE(backup.dangerous || backup.one_shot);
    // The hook's `action` key has become `type`, so nothing is left over for `extra`.
    EXPECT_TRUE(backup.extra.empty());

    const ActionSpec& odd = t.actions[2];
    // The slug given in the hook wins. The name `!!` has no usable character to make one from.
    EXPECT_EQ(odd.slug, "own");
    EXPECT_EQ(odd.timeout, "60s");        // a number is no timeout
    EXPECT_TRUE(odd.command.empty());     // nor is a list holding a number
    EXPECT_TRUE(odd.dangerous && odd.one_shot);
    EXPECT_EQ(odd.condition, "c");
    EXPECT_EQ(odd.component, "web");
    EXPECT_FALSE(odd.working_dir);        // stays in extra
    // Only `working_dir` is left over. The refused timeout and command are not kept here, so their
    // original values are gone after the migration.
    ASSERT_EQ(odd.extra.size(), 1u);
    EXPECT_EQ(odd.extra.at("working_dir"), YamlValue("/w"));

    // The two letters between `gr` and `e` are not ASCII, and the run of them becomes a single
    // dash.
    EXPECT_EQ(t.actions[3].slug, "gr-e");
    EXPECT_EQ(t.actions[3].lifecycle, std::vector<Lifecycle>{Lifecycle::post_deploy});

    // A second run must change nothing: the hook lists are empty by now, so no action is added
    // twice.
    Template again = t;
    kl::templates::migrate_legacy_actions(again);
    EXPECT_EQ(again, t);
}

TEST(LegacyLoader, LayoutsAndTheirErrors) {
    TempDir dir;
    write_text(dir / "legacy.yml", kLegacy + "pre_deploy: [{name: Seed, action: exec}]\n");
    Template legacy = kl::templates::load_template_file(dir / "legacy.yml");
    EXPECT_EQ(legacy.taxonomy.species, "pg");
    ASSERT_EQ(legacy.actions.size(), 1u);  // migrated
    EXPECT_EQ(legacy.actions[0].slug, "seed");

    // `metadata` and `image` without `defaults` mark the new layout. With no version given, 1.0 is
    // assumed, and its dot becomes an underscore in the id.
    write_text(dir / "new.yml", "metadata: {slug: web}\nimage: nginx\n"
                                "config_files: [{path: /etc/web.conf, content: 'x={{X}}'}]\n");
    Template fresh = kl::templates::load_template_file(dir / "new.yml");
    EXPECT_EQ(fresh.template_.id, "tpl_web_v1_0");
    EXPECT_EQ(fresh.defaults.image, "nginx");
    ASSERT_EQ(fresh.key_files.size(), 1u);
    EXPECT_EQ(fresh.key_files[0].template_, "x={{inputs.X}}");

    // Only the outermost message is compared here; the causes below it are not pinned.
    const fs::path missing = dir / "missing.yml";
    EXPECT_EQ(error_chain([&] { kl::templates::load_template_file(missing); }).front(),
                "Failed to read template file: " + missing.string());
    write_text(dir / "bad.yml", "a: [");
    EXPECT_EQ(error_chain([&] { kl::templates::load_template_file(dir / "bad.yml"); }).front(),
              "Failed to parse template YAML: " + (dir / "bad.yml").string());
    // Both marking keys are present, so the file gets as far as the translation and fails there,
    // with the missing slug as the cause.
    write_text(dir / "noslug.yml", "metadata: {}\nimage: x\n");
    EXPECT_THAT(error_chain([&] { kl::templates::load_template_file(dir / "noslug.yml"); }),
                ElementsAre("Failed to translate new-format template: " + (dir / "noslug.yml").string(),
                            "metadata.slug is required"));
    // A value the file's generic reading refuses is named by its place, as
    // the legacy reader names it: "the key path of the node, then ": ", then
    // the message, then " at line {} column {}"".
    write_text(dir / "null.yml", kLegacy + "inputs:\n  required:\n    - name: a\n      generate: !!null x\n");
    EXPECT_THAT(error_chain([&] { kl::templates::load_template_file(dir / "null.yml"); }),
                ElementsAre("Failed to parse template YAML: " + (dir / "null.yml").string(),
                            "inputs.required[0].generate: invalid value: string \"x\", expected null at line 7 "
                            "column 17"));
    // A list is valid YAML and not the new layout, so it reaches the legacy reader, whose message
    // differs from that of a syntax error.
    write_text(dir / "list.yml", "[1]");
    EXPECT_EQ(error_chain([&] { kl::templates::load_template_file(dir / "list.yml"); }).front(),
              "Failed to parse legacy template YAML: " + (dir / "list.yml").string());
}

}  // namespace
