// Rendering the container set: the hand-written golden specs of whole
// templates, then the rules one at a time (environment layering, label
// precedence, runtime fields, the primary and route assignment errors, and
// values that do not render).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/render/component_spec.hpp"
#include "eval/context.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using playbook::v3::read_template_text;
using playbook::v3::TemplateV3;

// Renders small YAML templates into container specs and checks the specs, the warnings and the
// errors. Most cases are this head plus the few lines under test; its slug `app` is what the
// species label and `${SLUG}` turn into. The fixture's `render` parses the text, gathers warnings
// and calls `build_component_specs`, and `one` and `error_of` are short forms of it. Context and
// local resolvers are read during the render, so a test sets them first. What a test puts into the
// context stays there for its later renders.
const std::string kHead =
    "spec: '3'\n"
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
    "image: app:1\n";

// Keeps the specs, in the order rendered, together with the warnings of that same render.
struct Rendered {
    std::vector<ContainerSpec> specs;
    std::vector<std::string> warnings;
};

class RenderSpecs : public ::testing::Test {
protected:
    // The environment is set here because `render` reads the roots from it on each call. With a
    // fixed data root and no colour, the expected paths and warnings are the same on every
    // machine.
    RenderSpecs()
        : data_root_("KESTROLANE_DATA_ROOT", std::string("/srv/kl")), plain_("NO_COLOR", std::string("1")) {
        ctx.inputs["domain"] = "notes.example.com";
        ctx.secrets["password"] = "s3cr3t-pass";
    }

    // The two maps are environment layers of different strength: `needs` is the weakest and
    // `conditional` the strongest.
    Rendered render(const std::string& yaml, const std::string& uid, EnvMap conditional = {}, EnvMap needs = {}) {
        TemplateV3 tpl = read_template_text(yaml);
        // Overwritten by each render, so a test can render templates with different slugs one
        // after the other.
        ctx.species = tpl.identity.slug;
        Rendered out;
        RenderHost host;
        // The callback writes into the local `out` by reference, so it may run only while this
        // call does.
        host.warn = [&](std::string_view line) { out.warnings.emplace_back(line); };
        // May be an empty function, which stands for a host on which no local proxy was found.
        host.local_cert_resolvers = local_resolvers;
        RenderRequest request{uid, std::nullopt, kl::roots::Roots::from_environment()};
        out.specs = build_component_specs(tpl, request, contract, ctx, std::move(conditional), std::move(needs), host);
        return out;
    }
    // For templates that give one container, with the uid fixed at `app-1`. The count is checked
    // with EXPECT, because ASSERT can't be used in a function that returns a value; a wrong count
    // is reported and the last spec is returned all the same.
    ContainerSpec one(const std::string& yaml, EnvMap conditional = {}, EnvMap needs = {}) {
        auto out = render(yaml, "app-1", std::move(conditional), std::move(needs));
        EXPECT_EQ(out.specs.size(), 1u);
        return out.specs.back();
    }
    // The helper has to be called by its qualified name: inside the class, a plain `error_of`
    // would find this method.
    std::string error_of(const std::string& yaml) {
        return kl::test::error_of([&] { render(yaml, "app-1"); });
    }

    // Shared by all renders of one test. A later render sees whatever an earlier step left in it,
    // which is why one test below clears the needs halfway through.
    eval::EvalContext ctx;
    // The local proxy's resolvers; none found when unset.
    std::function<std::vector<std::string>()> local_resolvers;
    const validator::ContractIr contract = validator::load_embedded_contract();

private:
    // Held as members so that the settings last through the whole test and not just through the
    // constructor.
    kl::test::ScopedEnv data_root_;
    kl::test::ScopedEnv plain_;
};

TEST_F(RenderSpecs, GoldenSpecsOfWholeTemplates) {
    struct Case {
        const char* name;
        const char* uid;
    };
    // Each name stands for a pair of fixture files: the `.yaml` template to render and the `.json`
    // list of specs expected from it.
    const std::vector<Case> cases = {
        {"one_container", "notes-1"},
        {"components", "crm-1"},
        {"internal_network", "shop-1"},
        {"cache_asset", "redis"},
        {"network_appliance", "wg-1"},
    };
    for (const auto& c : cases) {
        const std::string dir = (kl::test::fixtures_dir() / "render/").string();
        const auto out = render(kl::read_file(dir + c.name + ".yaml"), c.uid);
        // An ordered parse keeps the keys in the file's order. The comparison below is between
        // texts, so the key order of the golden file has to match the output as well.
        const auto expected = nlohmann::ordered_json::parse(kl::read_file(dir + c.name + ".json"));
        // An ASSERT, because the loop indexes the expected list by the position of the spec.
        ASSERT_EQ(out.specs.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < out.specs.size(); ++i)
            EXPECT_EQ(container_spec_json(out.specs[i]), expected[i].dump()) << c.name << " spec " << i;
        EXPECT_TRUE(out.warnings.empty()) << c.name;
    }
}

TEST_F(RenderSpecs, EnvironmentLayersAndEmptyValues) {
    // Most keys are set in two neighbouring layers, so each expected value shows which of the two
    // wins. `TC`, for example, is `template` at first and then replaced by the component's value.
    const std::string yaml = kHead +
                             "runtime: {env: {T: template, TC: template, EMPTY_REF: '${input.blank}', "
                             "KEEP: '${input.blank}', SET_EMPTY: '', N: from-template, C: template}}\n"
                             "components:\n"
                             "  - id: web\n"
                             "    env: {TC: component, CR: component}\n"
                             "    runtime: {env: {CR: component-runtime}}\n";
    // Defined but empty, which is not the same as missing: the reference renders, and its result
    // is the empty text.
    ctx.inputs["blank"] = "";
    // `NEED_EMPTY`, and `COND_EMPTY` in the next map, are missing from the expected environment:
    // an empty value from either of these layers sets nothing.
    const EnvMap needs = {{"N", "from-needs"}, {"NEED_ONLY", "need"}, {"NEED_EMPTY", ""}, {"KEEP", "need-kept"}};
    const EnvMap conditional = {{"C", "conditional"}, {"COND_EMPTY", ""}};
    const ContainerSpec spec = one(yaml, conditional, needs);
    // The whole map is compared, so the missing keys are checked too. `EMPTY_REF` is absent
    // because its reference renders empty and no weaker layer has a value, while `KEEP` in the
    // same position falls back to the one from the needs.
    const EnvMap expected = {
        {"C", "conditional"},          // the conditional environment beats every layer
        {"CR", "component-runtime"},   // the component runtime beats the component
        {"KEEP", "need-kept"},         // a reference rendering empty leaves the weaker value
        {"N", "from-template"},        // the template beats the needs
        {"NEED_ONLY", "need"},
        {"SET_EMPTY", ""},             // written empty: set empty
        {"T", "template"},
        {"TC", "component"},
    };
    EXPECT_EQ(spec.env, expected);
}

TEST_F(RenderSpecs, LabelPrecedence) {
    // The template tries to set labels that the renderer writes itself, and the component does the
    // same with `qvr.labels/component`. `broken` refers to a namespace that doesn't exist.
    const std::string yaml = kHead +
                             "labels: {a: template, b: template, traefik.enable: 'no', qvr.labels/uid: x, "
                             "qvr.labels/species: y, ref: '${input.domain}', broken: '${nope.x}'}\n"
                             "routes: [{id: w, kind: http, port: 80, host: a.example.com}]\n"
                             "components: [{id: web, labels: {b: component, qvr.labels/component: z}}]\n";
    const ContainerSpec spec = one(yaml);
    EXPECT_EQ(spec.labels.at("a"), "template");
    EXPECT_EQ(spec.labels.at("b"), "component");
    // The written `no` loses to the `true` that comes with the active route.
    EXPECT_EQ(spec.labels.at("traefik.enable"), "true");
    // The uid comes from the request, the species from the slug and the component from its id; the
    // values `x`, `y` and `z` written in the YAML are all dropped.
    EXPECT_EQ(spec.labels.at("qvr.labels/uid"), "app-1");
    EXPECT_EQ(spec.labels.at("qvr.labels/species"), "app");
    EXPECT_EQ(spec.labels.at("qvr.labels/component"), "web");
    EXPECT_EQ(spec.labels.at("ref"), "notes.example.com");
    // A label that can't be rendered is kept as written and doesn't end the render.
    EXPECT_EQ(spec.labels.at("broken"), "${nope.x}");
    EXPECT_EQ(spec.labels.count("qvr.labels/asset_class"), 0u) << "only assets carry a class";
}

TEST_F(RenderSpecs, LocalResolversAskedOnlyForALabelThatNamesOne) {
    int asked = 0;
    // Counts its calls, so the test sees whether the proxy was looked for and not just what came
    // of it.
    local_resolvers = [&] {
        ++asked;
        return std::vector<std::string>{"local"};
    };
    // The key contains `.tls.certresolver` but doesn't end in it, so it names no resolver.
    const ContainerSpec worker = one(kHead + "labels: {a.tls.certresolver.note: x}\n");
    EXPECT_EQ(asked, 0) << "no label names a resolver: the proxy is not looked for";
    EXPECT_EQ(worker.labels.at("a.tls.certresolver.note"), "x");

    // The route has no `tls`, so its label starts out as `letsencrypt`. The local list doesn't
    // hold that name, and the label is rewritten to `local`.
    const ContainerSpec web = one(kHead + "routes: [{id: w, kind: http, port: 80, host: a.example.com}]\n");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(web.labels.at("traefik.http.routers.app-1-w.tls.certresolver"), "local");
}

TEST_F(RenderSpecs, AssetClassesAndTypes) {
    struct Case {
        const char* archetype;
        const char* family;
        const char* type;
        // None means that the label must be missing, not that it is empty.
        std::optional<std::string> asset_class;
    };
    // Families are matched with their case: `cache` is `kv`, but `Cache` is `unknown`. A worker of
    // family `cache` gets no class, since the family counts for the archetype `asset` alone. Types
    // are coarser than archetypes: `multi_component_saas` becomes `application`.
    const std::vector<Case> cases = {
        {"asset", "cache", "asset", "kv"},
        {"asset", "database", "asset", "relational"},
        {"asset", "columnar", "asset", "relational"},
        {"asset", "Cache", "asset", "unknown"},
        {"asset", "graph", "asset", "unknown"},
        {"worker", "cache", "worker", std::nullopt},
        {"static", "web", "static", std::nullopt},
        {"multi_component_saas", "web", "application", std::nullopt},
        {"network_appliance", "vpn", "infrastructure", std::nullopt},
    };
    for (const auto& c : cases) {
        // Writes its own head instead of using `kHead`, because archetype and family change with
        // each case.
        const std::string yaml = std::string("spec: '3'\nidentity: {slug: s, name: S, archetype: ") + c.archetype +
                                 ", app_version: '1', family: " + c.family + ", links: {repo: r}}\nimage: i\n";
        const ContainerSpec spec = one(yaml);
        EXPECT_EQ(spec.labels.at("qvr.labels/type"), c.type) << c.archetype;
        EXPECT_EQ(spec.labels.at("qvr.labels/archetype"), c.archetype);
        // Looked up with `find`, as `at` would throw in the cases where the label is rightly
        // missing.
        auto it = spec.labels.find("qvr.labels/asset_class");
        EXPECT_EQ(it == spec.labels.end() ? std::nullopt : std::optional<std::string>(it->second), c.asset_class)
            << c.archetype << "/" << c.family;
    }
}

TEST_F(RenderSpecs, NetworksFromTheRuntimeAndTheNeeds) {
    // `app-${SLUG}` is named twice, once under `network` and once in the `networks` list, each
    // time with another alias, to see the two entries merged.
    const std::string yaml = kHead + "runtime:\n  network: {name: 'app-${SLUG}', aliases: [one]}\n"
                                     "  networks: [{name: extra, aliases: ['${input.domain}', '${bad.ref}']}, "
                                     "{name: 'app-${SLUG}', aliases: [two]}]\n";
    // The providers' networks, by need name; one provisioned without a
    // network adds none.
    for (const auto& [need, network] : std::map<std::string, std::string>{{"cache", "redis"}, {"db", "public"}, {"mq", "extra"}})
        ctx.needs[need].network = network;
    // A need with a class but an empty network name.
    ctx.needs["log"].class_name = "queue";
    const auto out = render(yaml, "app-1");
    const ContainerSpec& spec = out.specs.back();
    // Each network is listed once, however many places name it. `redis` comes before `extra`
    // although the runtime names `extra` itself, and the `public` of the need `db` is left out for
    // this application.
    EXPECT_EQ(spec.networks, (std::vector<std::string>{"app-app", "redis", "extra"}));
    // Aliases from both entries of `app-app` are joined in order. An alias that can't be rendered
    // stays as written, and `redis`, which has no aliases, has no entry in the map.
    const std::map<std::string, std::vector<std::string>> aliases = {
        {"app-app", {"one", "two"}}, {"extra", {"notes.example.com", "${bad.ref}"}}};
    EXPECT_EQ(spec.network_aliases, aliases);
    // The label holds a single network, the first of the list.
    EXPECT_EQ(spec.labels.at("qvr.labels/network"), "app-app");
    // The context outlives the render, so these needs would otherwise add their networks to the
    // asset specs below.
    ctx.needs.clear();

    const std::string asset = "spec: '3'\nidentity: {slug: pg, name: P, archetype: asset, app_version: '1', family: "
                              "database, links: {repo: r}}\nimage: i\n";
    // An asset normally joins `public`, as the case without any runtime shows. With
    // `public_attach: false` it stays on its own network, here `pg` after the slug.
    EXPECT_EQ(one(asset + "runtime: {network: {name: '${SLUG}', public_attach: false}}\n").networks,
              std::vector<std::string>{"pg"});
    // Naming `public` outright doesn't list it a second time.
    EXPECT_EQ(one(asset + "runtime: {network: {name: public}}\n").networks, std::vector<std::string>{"public"});
    EXPECT_EQ(one(asset).networks, std::vector<std::string>{"public"});
}

TEST_F(RenderSpecs, RuntimeFieldsOfAComponentOverTheTemplate) {
    // The routes cover the choices for published ports: exposed on the host with a false
    // condition, exposed over UDP, internal, and HTTP without `expose`. Below them the component's
    // fields compete with the template's.
    const std::string yaml = kHead +
                             "routes:\n"
                             "  - {id: t, kind: tcp, port: 5432, expose: host, when: 'false'}\n"
                             "  - {id: u, kind: udp, port: 53, expose: host}\n"
                             "  - {id: i, kind: tcp, port: 6000, expose: internal}\n"
                             "  - {id: h, kind: http, port: 80}\n"
                             "runtime: {user: root, cap_add: [NET_ADMIN], command: [t], entrypoint: [/e], "
                             "dns: ['${input.dns}'], tmpfs: [{mount: /t}], network_mode: bridge}\n"
                             "components:\n"
                             "  - id: web\n"
                             "    ip: '${input.ip}'\n"
                             "    cap_add: [SYS_TIME, NET_ADMIN]\n"
                             "    runtime: {user: '  ', cap_add: [NET_ADMIN, SYS_TIME], entrypoint: [], "
                             "command: [r], restart_policy: on-failure}\n";
    // `ip` and `dns` are given as references and are rendered from these inputs.
    ctx.inputs["ip"] = "10.213.4.2";
    ctx.inputs["dns"] = "9.9.9.9";
    const ContainerSpec spec = one(yaml);
    // Route `t` is published although its `when` is false: the condition governs the proxy labels,
    // not the host ports. UDP gets the `/udp` suffix and TCP gets none; the internal and the HTTP
    // route publish nothing.
    EXPECT_EQ(spec.ports, (std::vector<std::string>{"5432:5432", "53:53/udp"}));
    EXPECT_FALSE(spec.user) << "a blank component user is no user, the template's is not asked";
    // Three lists name the same two capabilities in different orders; each one ends up in the spec
    // once.
    EXPECT_EQ(spec.cap_add, (std::vector<std::string>{"NET_ADMIN", "SYS_TIME"}));
    // The component's empty list also hides the template's `[/e]`: a field that is present but
    // empty doesn't fall back.
    EXPECT_FALSE(spec.entrypoint) << "an empty entrypoint list is none";
    EXPECT_EQ(spec.command, std::vector<std::string>{"r"});
    EXPECT_EQ(spec.restart_policy, "on-failure");
    // The component says nothing about the network mode, so here the template's value does come
    // through.
    EXPECT_EQ(spec.network_mode, "bridge");
    EXPECT_EQ(spec.ip, "10.213.4.2");
    EXPECT_EQ(spec.dns, std::vector<std::string>{"9.9.9.9"});
    // A mount without options is given as the bare path.
    EXPECT_EQ(spec.tmpfs, std::vector<std::string>{"/t"});

    // A component's own command, even empty, wins over both runtimes.
    EXPECT_EQ(one(kHead + "runtime: {command: [t]}\ncomponents: [{id: w, command: []}]\n").command,
              std::vector<std::string>{});
}

TEST_F(RenderSpecs, HealthFlags) {
    struct Case {
        // Flow YAML that is placed straight after `healthcheck:`.
        std::string check;
        std::vector<std::string> flags;
    };
    // A leading `CMD` is dropped and the other words are joined into one shell line, quoted where
    // needed: `it's` becomes `'it'\''s'`. After `CMD-SHELL` the text is passed on unquoted, since
    // it already is shell. A list without a word after `CMD` gives no flags, nor does a mode other
    // than `docker`. Port and path have no flag in docker mode.
    const std::vector<Case> cases = {
        {"{mode: docker, command: [CMD, curl, -f, 'http://x/a b']}", {"--health-cmd", "curl -f 'http://x/a b'"}},
        {"{mode: docker, command: [CMD-SHELL, 'curl -f x || exit 1']}", {"--health-cmd", "curl -f x || exit 1"}},
        {"{mode: docker, command: [pg_isready, -U, \"it's\"]}", {"--health-cmd", "pg_isready -U 'it'\\''s'"}},
        {"{mode: docker, command: [CMD]}", {}},
        {"{mode: docker, command: []}", {}},
        {"{mode: docker}", {}},
        {"{mode: external_http, command: [CMD, x], port: 80}", {}},
        {"{mode: docker, command: [CMD, 'check', '${input.domain}'], interval: 5s, timeout: 2s, retries: 4, "
         "start_period: 30s, port: 80, path: /x}",
         {"--health-cmd", "check notes.example.com", "--health-interval", "5s", "--health-timeout", "2s",
          "--health-retries", "4", "--health-start-period", "30s"}},
        // Durations go as written, whatever docker will make of them.
        {"{mode: docker, command: [CMD, x], interval: 30, timeout: -5s, start_period: 99999999999h}",
         {"--health-cmd", "x", "--health-interval", "30", "--health-timeout", "-5s", "--health-start-period",
          "99999999999h"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(one(kHead + "healthcheck: " + c.check + "\n").health_flags, c.flags) << c.check;

    // A component's check replaces the template's whole.
    EXPECT_EQ(one(kHead + "healthcheck: {mode: docker, command: [CMD, a], interval: 9s}\n"
                          "components: [{id: w, healthcheck: {mode: docker, command: [CMD, b]}}]\n")
                  .health_flags,
              (std::vector<std::string>{"--health-cmd", "b"}));
}

TEST_F(RenderSpecs, PrimaryAndRouteAssignment) {
    // Declares one route without an owner, so that the cases can let components claim it through
    // their own `routes` lists.
    const std::string routes = "routes:\n  - {id: a, kind: http, port: 1, host: a.example.com}\n";
    struct Case {
        std::string body;
        // Names and errors share one field: a case that renders is compared by its container
        // names, one that fails by its message.
        std::string outcome;  // names in order, or the error
    };
    // A lone component is the primary without being marked. With several, exactly one has to be
    // marked; it is rendered last and takes the plain uid, while the others are named `uid_id`, as
    // in `app-1_worker app-1_cron app-1`. A route claimed by two components is refused whether the
    // claims come from two `routes` lists or from one list and the route's own `component`.
    const std::vector<Case> cases = {
        {"components: [{id: solo}]\n", "app-1"},
        {"components: []\n", "app-1"},
        {"components: [{id: x}, {id: y}]\n",
         "nenhum component marcado `primary: true` entre x, y — declare o primary (confira também overrides de "
         "`components:` em profiles)"},
        {"components: [{id: x, primary: true}, {id: y}, {id: z, primary: true}]\n",
         "2 components marcados `primary: true` (x, z) — exatamente 1 é permitido"},
        {"components: [{id: web, primary: true}, {id: worker}, {id: cron}]\n", "app-1_worker app-1_cron app-1"},
        {routes + "components: [{id: x, primary: true}, {id: y, routes: [a]}, {id: z, routes: [a]}]\n",
         "rota `a` é reivindicada por mais de um component (y, z) — use `routes[].component` OU "
         "`components[].routes`, não os dois"},
        {"routes:\n  - {id: a, kind: http, port: 1, component: q}\ncomponents: [{id: x, primary: true}, {id: y}]\n",
         "rota `a` declara `component: q` que não existe no template (components: x, y)"},
        {"routes:\n  - {id: a, kind: http, port: 1, component: z}\n"
         "components: [{id: x, primary: true}, {id: y, routes: [a]}, {id: z}]\n",
         "rota `a` é reivindicada por mais de um component (y, z) — use `routes[].component` OU "
         "`components[].routes`, não os dois"},
    };
    EXPECT_EQ(render(kHead + "components: []\n", "app-1").specs.back().labels.count("qvr.labels/component"), 0u)
        << "an empty list is a template without components";
    for (const auto& c : cases) {
        // Starts out empty for each case; a space is put before each name but the first.
        std::string outcome;
        try {
            for (const auto& spec : render(kHead + c.body, "app-1").specs) outcome += (outcome.empty() ? "" : " ") + spec.name;
        } catch (const kl::Error& e) {
            // Replaces whatever was gathered, so a failing case leaves just its message.
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.body;
    }
}

TEST_F(RenderSpecs, RoutesGoWhereTheyAreClaimed) {
    // `both` is claimed twice, by its own `component` and by the list of `y`. Since both claims
    // name the same component, this is no conflict. `free` is claimed by nobody.
    const std::string yaml = kHead +
                             "routes:\n"
                             "  - {id: free, kind: http, port: 1, host: free.example.com}\n"
                             "  - {id: both, kind: http, port: 2, host: both.example.com, component: y}\n"
                             "  - {id: listed, kind: http, port: 3, host: listed.example.com}\n"
                             "components: [{id: x, primary: true}, {id: y, routes: [both, listed]}]\n";
    const auto specs = render(yaml, "app-1").specs;
    // Stops the test before the two specs are indexed: `y` comes first and the primary `x` last.
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_TRUE(specs[0].labels.count("traefik.http.routers.app-1-both.rule"));
    EXPECT_TRUE(specs[0].labels.count("traefik.http.routers.app-1-listed.rule"));
    // Checked on both sides, because a route that also appeared on a second container would be
    // served by two routers.
    EXPECT_FALSE(specs[0].labels.count("traefik.http.routers.app-1-free.rule"));
    // A route that nobody claims goes to the primary.
    EXPECT_TRUE(specs[1].labels.count("traefik.http.routers.app-1-free.rule"));
    EXPECT_FALSE(specs[1].labels.count("traefik.http.routers.app-1-both.rule"));
    EXPECT_EQ(specs[1].name, "app-1");
}

TEST_F(RenderSpecs, ValuesThatDoNotRenderAreKeptAndNamedWithoutTheirValue) {
    ctx.secrets["token"] = "tok-very-secret";
    // `MIXED` joins a secret that can be rendered to a reference that can't. The other broken
    // references look like shell variables, which a container may well expand for itself.
    const std::string yaml = kHead +
                             "runtime:\n"
                             "  env: {GOOD: '${secrets.token}', SHELL_STYLE: '${HOME}/x', MIXED: 'a-${secrets.token}-${bad.x}'}\n"
                             "  command: [sh, -c, 'echo ${PATH}']\n"
                             "healthcheck: {mode: docker, command: [CMD-SHELL, 'test -n ${X}']}\n"
                             "components: [{id: web}]\n";
    const auto out = render(yaml, "app-1");
    const ContainerSpec& spec = out.specs.back();
    EXPECT_EQ(spec.env.at("GOOD"), "tok-very-secret");
    // Kept as written, so the `${HOME}` still reaches the container.
    EXPECT_EQ(spec.env.at("SHELL_STYLE"), "${HOME}/x");
    // Rendering is all or nothing for each value: because `${bad.x}` fails, the good reference
    // beside it isn't filled in either, and the secret stays out of the half-rendered text.
    EXPECT_EQ(spec.env.at("MIXED"), "a-${secrets.token}-${bad.x}");
    EXPECT_EQ(spec.command, (std::vector<std::string>{"sh", "-c", "echo ${PATH}"}));
    EXPECT_EQ(spec.health_flags, (std::vector<std::string>{"--health-cmd", "test -n ${X}"}));
    // The environment comes first, by key, so `MIXED` stands before `SHELL_STYLE` although it was
    // written after it; then the command, then the healthcheck. Positions count from zero:
    // `command[2]` is the third word. The warnings name the place and never the value, and `GOOD`
    // causes none.
    const std::vector<std::string> expected = {
        "warn: component `web`: env `MIXED` has a ${...} reference that does not render; it is used as written\n",
        "warn: component `web`: env `SHELL_STYLE` has a ${...} reference that does not render; it is used as written\n",
        "warn: component `web`: command[2] has a ${...} reference that does not render; it is used as written\n",
        "warn: component `web`: healthcheck.command[1] has a ${...} reference that does not render; it is used as "
        "written\n",
    };
    EXPECT_EQ(out.warnings, expected);
}

TEST_F(RenderSpecs, FailuresThatEndTheRender) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Unlike environment, command and labels, these fields have no useful unrendered form, so a
    // missing input ends the render. The message runs from the outer step to the cause, joined by
    // ` | `, and quotes the reference as written, which tells which entry of a list has failed.
    const std::vector<Case> cases = {
        {"components: [{id: w, ip: '${input.none}'}]\n",
         "failed to render `ip` of component `w` | unknown namespace path: input.none"},
        {"runtime: {dns: ['${input.none}']}\n",
         "failed to render `runtime.dns` entry `${input.none}` | unknown namespace path: input.none"},
        {"routes: [{id: r, kind: http, port: 1, host: h.example.com, when: '${input.none}'}]\n",
         "evaluating route `when:` conditions for Traefik labels | when expression `${input.none}` failed to "
         "evaluate: unknown namespace path: input.none | unknown namespace path: input.none"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(kHead + c.body), c.error) << c.body;
    // The component's own image is resolved, not the template's.
    EXPECT_EQ(error_of(kHead + "components: [{id: w, image: {base: b, variants: [{id: v, tag: t}]}}]\n"),
              "failed to resolve image: image variant not found: (default)");
}

}  // namespace
}  // namespace kl::deploy
