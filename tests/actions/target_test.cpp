// Which species a target names, asked of the private engine, and the action
// definitions of its template from the server or the templates directory.

#include <gtest/gtest.h>

#include "actions/target.hpp"
#include "api/client.hpp"
#include "api/config.hpp"
#include "core/error.hpp"
#include "docker/runtime.hpp"
#include "roots/roots.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::actions {
namespace {

using playbook::Lifecycle;
using test::docker_cmd;
using test::EngineLitter;
using test::ScopedEnv;
using test::TempDir;
using test::VornServer;

// The actions' docker command lines through a real runtime: the docker on
// the search path, as the program runs them when KESTROLANE_DOCKER_BIN is
// unset.
docker::Runtime& target_runtime() {
    static const auto r = docker::open_runtime();
    return *r;
}

// A created (never started) container with these labels: inspect and
// `ps -a` see it, which is all species detection asks.
void create_labelled(const std::string& name, const std::vector<std::string>& labels) {
    std::vector<std::string> args{"create", "--name", name};
    for (const std::string& l : labels) {
        args.push_back("--label");
        args.push_back(l);
    }
    args.push_back(test::test_image());
    args.push_back("true");
    ASSERT_TRUE(docker_cmd(args).success()) << name;
}

api::ApiClient client_of(const api::Config& c) { return api::ApiClient::create(c); }

TEST(TargetSpecies, LabelsNamesAndTheUnderscoreRule) {
    ScopedEnv host("DOCKER_HOST", test::docker_host());
    EngineLitter litter;
    // Names are made of letters and digits only, so the underscore rule
    // below sees no underscore but the ones a case puts in.
    const std::string u = "t" + std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
    const std::string typed = u + "typed", second = u + "second", spaced = u + "spaced";
    const std::string prefix = u + "shop", dotted = u + "pg.16";
    for (const std::string& n : {typed, second, spaced, prefix + "_web", prefix + "_zz", u + "pgX16_1"})
        litter.also_container(n);
    create_labelled(typed, {"kl_type=postgres", "qvr.labels/species=ignored"});
    create_labelled(second, {"kl_type=", "qvr.labels/species=redis"});
    create_labelled(spaced, {"kl_type=  mysql \n"});
    create_labelled(prefix + "_web", {"kl_type=shopware"});
    create_labelled(u + "pgX16_1", {"kl_type=wrong"});

    struct Case {
        std::string target, species;
    };
    const Case cases[] = {
        {typed, "postgres"},
        {second, "redis"},
        {spaced, "mysql"},
        // No container of that name: the first one named "<target>_..." gives its label.
        {prefix, "shopware"},
        // Nothing found: the text before the last underscore.
        {u + "a_b_c", u + "a_b"},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_target_species(target_runtime(), c.target), c.species) << c.target;

    EXPECT_EQ(test::error_of([&] { detect_target_species(target_runtime(), "_" + u); }),
              "Could not determine species for container '_" + u + "'");
    // The dot is literal in the name filter: "pgX16_1" is not taken.
    EXPECT_EQ(test::error_of([&] { detect_target_species(target_runtime(), dotted); }),
              "Could not determine species for container '" + dotted + "'");
    EXPECT_EQ(test::error_of([&] { detect_target_species(target_runtime(), u); }),
              "Could not determine species for container '" + u + "'");

    // A short id is neither a name nor a full id: the label of the container
    // whose id it begins is not the target's, though Docker reads it so.
    const std::string theirs = u + "theirs";
    litter.also_container(theirs);
    create_labelled(theirs, {"kl_type=theirs"});
    const std::string short_id = test::docker_inspect(theirs, "{{.Id}}").substr(0, 12);
    EXPECT_EQ(test::error_of([&] { detect_target_species(target_runtime(), short_id); }),
              "Could not determine species for container '" + short_id + "'");
}

struct Home {
    TempDir home;
    roots::Roots roots;
    api::Config config;
    Home() {
        roots.home = home.path();
        config.api_url = "http://127.0.0.1:1";
        config.api_key = "key-1";
        config.templates_dir = (home.path() / "tpl").string();
    }
};

TEST(ResolveTargetTemplate, RemoteKeepsTheDefinitionsThatRead) {
    // No docker on the search path: the target stands for the species.
    ScopedEnv path("PATH", "/nonexistent");
    VornServer server;
    server.on("GET", "/api/v1/templates/shop",
              VornServer::Reply{200, VornServer::envelope("template", R"({"kind":"App",
                  "taxonomy":{"species":"shop"},
                  "actions":[{"slug":"a","type":"exec","command":["echo","hi"]},
                             {"slug":"broken"},
                             {"slug":"num","type":"exec","timeout":30},
                             {"slug":"c","kind":"docker_op","lifecycle":[{"upgrade":null}],
                              "params":[["db","string",null,true]],"output":[true,"/x"]}]})")});
    server.on("GET", "/api/v1/templates/many",
              VornServer::Reply{300, R"({"error":"multiple","message":"pick","available_versions":["1","2"]})"});
    Home s;
    s.config.api_url = server.base_url();

    TargetTemplate got = resolve_target_template(target_runtime(), "shop", s.config, s.roots, ActionSource::remote, client_of);
    EXPECT_EQ(got.species, "shop");
    ASSERT_EQ(got.actions.size(), 2u);
    EXPECT_EQ(got.actions[0].slug, "a");
    EXPECT_EQ(got.actions[0].command, (std::vector<std::string>{"echo", "hi"}));
    EXPECT_EQ(got.actions[1].slug, "c");
    EXPECT_EQ(got.actions[1].type, "docker_op");
    EXPECT_EQ(got.actions[1].lifecycle, std::vector<Lifecycle>{Lifecycle::upgrade});
    ASSERT_EQ(got.actions[1].params.size(), 1u);
    EXPECT_EQ(got.actions[1].params[0].name, "db");
    EXPECT_TRUE(got.actions[1].params[0].required);
    ASSERT_TRUE(got.actions[1].output);
    EXPECT_TRUE(got.actions[1].output->capture);
    EXPECT_EQ(got.actions[1].output->save_to, "/x");
    EXPECT_EQ(server.requests().at(0).header("X-API-Key"), "key-1");

    TargetTemplate many =
        resolve_target_template(target_runtime(), "many", s.config, s.roots, ActionSource::remote, client_of);
    EXPECT_EQ(many.species, "many");
    EXPECT_TRUE(many.actions.empty());

    // The request's own failure is the caller's error.
    EXPECT_NE(test::error_of([&] {
                  resolve_target_template(target_runtime(), "absent", s.config, s.roots, ActionSource::remote, client_of);
              }).find("404"),
              std::string::npos);
}

TEST(ResolveTargetTemplate, LocalReadsTheTemplateDirectory) {
    ScopedEnv path("PATH", "/nonexistent");
    Home s;
    test::write_text(s.home.path() / "tpl" / "shop.yml",
                     "template: {id: tpl_shop, version: '1'}\n"
                     "taxonomy: {kingdom: app, family: web, species: shop, specimen: x}\n"
                     "defaults: {image: busybox}\n"
                     "actions:\n"
                     "  - {slug: clear, type: exec, command: [rm, -rf, /tmp/cache], timeout: 30,\n"
                     "     group: admin, params: [{name: n, default: '007'}]}\n"
                     "  - {slug: backup, kind: docker_op, operation: backup_volume, volume: data,\n"
                     "     lifecycle: [pre_deploy]}\n");
    TargetTemplate got = resolve_target_template(target_runtime(), "shop", s.config, s.roots, ActionSource::local, client_of);
    EXPECT_EQ(got.species, "shop");
    ASSERT_EQ(got.actions.size(), 2u);
    EXPECT_EQ(got.actions[0].timeout, "30");
    EXPECT_EQ(got.actions[0].params.at(0).default_, "007");
    EXPECT_EQ(got.actions[0].extra.at("group"), records::YamlValue("admin"));
    EXPECT_EQ(got.actions[1].volume, "data");
    EXPECT_EQ(got.actions[1].lifecycle, std::vector<Lifecycle>{Lifecycle::pre_deploy});

    // A legacy hook's further keys that name a member (or an alias) do not
    // set it, written back or not; the others stay with the action.
    test::write_text(s.home.path() / "tpl" / "hooks.yml",
                     "template: {id: tpl_hooks, version: '1'}\n"
                     "taxonomy: {kingdom: app, family: web, species: hooks, specimen: x}\n"
                     "defaults: {image: busybox}\n"
                     "pre_deploy:\n"
                     "  - {name: Backup, action: exec, command: [sh], lifecycle: [manual], working_dir: /w,\n"
                     "     kind: foo, params: 5, output: {capture: true}, group: ops}\n"
                     "post_deploy:\n"
                     "  - {name: Warm, action: exec, type: docker_op}\n");
    TargetTemplate hooks =
        resolve_target_template(target_runtime(), "hooks", s.config, s.roots, ActionSource::local, client_of);
    ASSERT_EQ(hooks.actions.size(), 2u);
    const playbook::ActionSpec& backup = hooks.actions[0];
    EXPECT_EQ(backup.slug, "backup");
    EXPECT_EQ(backup.type, "exec");
    EXPECT_EQ(backup.lifecycle, std::vector<Lifecycle>{Lifecycle::pre_deploy});
    EXPECT_EQ(backup.command, std::vector<std::string>{"sh"});
    EXPECT_FALSE(backup.working_dir);
    EXPECT_TRUE(backup.params.empty());
    EXPECT_FALSE(backup.output);
    EXPECT_EQ(backup.extra.at("group"), records::YamlValue("ops"));
    EXPECT_EQ(hooks.actions[1].type, "exec");
    EXPECT_EQ(hooks.actions[1].lifecycle, std::vector<Lifecycle>{Lifecycle::post_deploy});

    // No template for the species, or no directory at all: no actions, no error.
    EXPECT_TRUE(
        resolve_target_template(target_runtime(), "other", s.config, s.roots, ActionSource::local, client_of).actions.empty());
    s.config.templates_dir = (s.home.path() / "missing").string();
    EXPECT_TRUE(
        resolve_target_template(target_runtime(), "shop", s.config, s.roots, ActionSource::local, client_of).actions.empty());
}

}  // namespace
}  // namespace kl::actions
