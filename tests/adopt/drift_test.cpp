// Drift between a running container and its species template: every code
// with the situation that raises it, the warnings, and the machine form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adopt/drift.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace {

using kl::adopt::AdoptDimension;
using kl::adopt::AdoptDriftItem;
using kl::adopt::MountKind;
using kl::adopt::ObservedMount;
using kl::adopt::ObservedPort;
using kl::adopt::ObservedSpec;

// The sections are pasted in as top-level YAML, so they must start at column zero. The image is
// pasted in raw, which lets a caller pass either a plain reference or a flow map with variants.
// The slug is fixed to "pg", so a network named 'db-${SLUG}' resolves to "db-pg" in the tests
// below.
kl::playbook::v3::TemplateV3 tpl(const std::string& archetype, const std::string& image, const std::string& sections) {
    return kl::playbook::v3::read_template_text(
        "spec: '3'\nidentity: {slug: pg, name: pg, archetype: " + archetype +
        ", app_version: '1', family: db, links: {repo: https://example.com/pg}}\nimage: " + image + "\n" + sections);
}

// By default this agrees with the image postgres:16, so a test sees an image item only if it
// changes one of the two sides.
ObservedSpec observed(std::vector<ObservedMount> mounts = {}) {
    ObservedSpec s;
    s.image_repo = "postgres";
    s.image_tag = "16";
    s.mounts = std::move(mounts);
    return s;
}

using Items = std::vector<AdoptDriftItem>;
const std::optional<std::string> none;

// Filtering keeps the order of the items, so the expected lists below check order too. An item
// reads as anchor, local value, template value, code and dimension.
Items of(AdoptDimension d, const Items& items) {
    Items out;
    for (const auto& i : items)
        if (i.dimension == d) out.push_back(i);
    return out;
}

TEST(AdoptDrift, Volumes) {
    const std::string storage =
        "storage:\n  - {id: data, kind: volume, mount: /var/lib/postgresql/data}\n"
        "  - {id: conf, kind: bind, mount: /etc/pg, host_path: /srv/pg}\n"
        "  - {id: run, kind: tmpfs, mount: /run}\n";
    // The tmpfs entry at /run is not mounted in any case below and is not reported as missing
    // either, even when nothing is mounted.
    const auto t = tpl("asset", "postgres:16", storage);
    struct Case {
        const char* what;
        std::vector<ObservedMount> mounts;
        Items expected;
    };
    const auto V = AdoptDimension::Volumes;
    // Items follow the template's storage order, with extra mounts last. In the second case the
    // template side of the volume is empty because a volume declares no host path. In the third,
    // /etc covers /etc/pg and the pgdata mount lies below the data one. Each of them is explained
    // by its relation to a template entry and so is not listed again as extra.
    const std::vector<Case> cases = {
        {"both match",
         {{"/var/lib/postgresql/data", "pgdata", false, MountKind::volume}, {"/etc/pg", "/srv/pg", true, MountKind::bind}},
         {}},
        {"a bind where a volume belongs, another host path",
         {{"/var/lib/postgresql/data", "/srv/data", false, MountKind::bind}, {"/etc/pg", "/srv/other", false, MountKind::bind}},
         {{"/var/lib/postgresql/data", "/srv/data", none, "source_differs", V},
          {"/etc/pg", "/srv/other", "/srv/pg", "source_differs", V}}},
        {"nested below, covering, extra, missing",
         {{"/etc", "etcvol", false, MountKind::volume},
          {"/tmp/x", "/run/x", false, MountKind::tmpfs},
          {"/var/lib/postgresql/data/pgdata", "pgdata", false, MountKind::volume}},
         {{"/var/lib/postgresql/data/pgdata", "pgdata", "/var/lib/postgresql/data", "nested_below_template", V},
          {"/etc/pg", "etcvol", "/etc/pg", "covered_by_broader_mount", V},
          {"/tmp/x", "/run/x", none, "extra_local", V}}},
        {"nothing mounted",
         {},
         {{"/var/lib/postgresql/data", none, "/var/lib/postgresql/data", "missing_locally", V},
          {"/etc/pg", none, "/etc/pg", "missing_locally", V}}},
    };
    for (const auto& c : cases) EXPECT_EQ(of(V, analyze_adoption_drift(observed(c.mounts), t)), c.expected) << c.what;
    // Without storage every container mount is extra.
    EXPECT_EQ(of(V, analyze_adoption_drift(observed({{"/data", "d", false, MountKind::volume}}), tpl("asset", "postgres:16", ""))),
              (Items{{"/data", "d", none, "extra_local", V}}));
}

TEST(AdoptDrift, EnvNetworksPortsAndImage) {
    // The image has no tag, which is read as "latest" and so differs from the observed 16.
    const auto t = tpl("asset", "postgres",
                       "runtime:\n  network: {name: 'db-${SLUG}'}\n  env:\n"
                       "    PASS: ${secrets.db_password}\n    NAME: '{{ inputs.name }}'\n    LOG: info\n    TZ: UTC\n"
                       "routes:\n  - {id: pg, kind: tcp, port: 5432, expose: internal}\n"
                       "  - {id: web, kind: http, port: 8080}\n  - {id: m, kind: tcp, port: 9187}\n");
    ObservedSpec s = observed();
    // PASS is set in the container, but its template value is a placeholder that cannot be
    // compared. The item expected below therefore leaves the local value empty.
    s.env = {{"PASS", "x"}, {"LOG", "debug"}, {"EXTRA", "1"}};
    s.networks = {"db-pg", "zz"};
    // Each port is given as protocol, host port and container port. 5432 is published although its
    // route is internal, so it yields two items, publish_differs and published_port. 8080 agrees
    // with its route and yields only published_port, and 9187 is not published at all.
    s.ports = {{"tcp", 15432, 5432}, {"tcp", 80, 8080}};
    const auto E = AdoptDimension::Env, N = AdoptDimension::Networks, P = AdoptDimension::Ports,
               I = AdoptDimension::Image;
    // The full list is compared, so the order of the dimensions counts as well. Template variables
    // come sorted by name, not in the order of the YAML, and local extras follow them. "public" is
    // expected because the template is an asset.
    EXPECT_EQ(analyze_adoption_drift(s, t),
              (Items{{"LOG", "debug", "info", "value_differs", E},
                     {"NAME", none, "{{ inputs.name }}", "depends_on_input", E},
                     {"PASS", none, "${secrets.db_password}", "depends_on_input", E},
                     {"TZ", none, "UTC", "template_default_available", E},
                     {"EXTRA", "1", none, "only_local", E},
                     {"public", none, "public", "missing_locally", N},
                     {"zz", "zz", none, "extra_local", N},
                     {"5432", "published", "internal", "publish_differs", P},
                     {"9187", none, "9187", "missing_locally", P},
                     {"5432", "15432", none, "published_port", P},
                     {"8080", "80", none, "published_port", P},
                     {"image", "16", "latest", "version_differs", I}}));
}

TEST(AdoptDrift, NetworkExpectationsAndImageVariants) {
    ObservedSpec s = observed();
    s.networks = {"a"};
    // No runtime network: every container network is extra.
    EXPECT_EQ(analyze_adoption_drift(s, tpl("application", "postgres:16", "")),
              (Items{{"a", "a", none, "extra_local", AdoptDimension::Networks}}));
    // An application, or public_attach false, expects no "public".
    s.networks = {"db-pg"};
    EXPECT_TRUE(analyze_adoption_drift(s, tpl("application", "postgres:16", "runtime:\n  network: {name: 'db-${SLUG}'}\n")).empty());
    EXPECT_TRUE(analyze_adoption_drift(
                    s, tpl("asset", "postgres:16", "runtime:\n  network: {name: 'db-${SLUG}', public_attach: false}\n"))
                    .empty());
    // Variants: the default one's tag, the base as repository; no default, no tag check.
    const std::string variants = "{base: docker.io/postgres, variants: [{id: a, tag: '15'}, {id: b, tag: '16', default: true}]}";
    // Variant b is the default and its tag 16 equals the observed one; taking the first variant
    // would add a tag item. The repositories are compared as written, so "postgres" and
    // "docker.io/postgres" differ.
    EXPECT_EQ(analyze_adoption_drift(observed(), tpl("asset", variants, "")),
              (Items{{"image_repo", "postgres", "docker.io/postgres", "version_differs", AdoptDimension::Image}}));
    ObservedSpec other = observed();
    other.image_tag = "9";
    // With the repository made equal, only the tag could still be reported: 9 against the sole
    // variant's 15. Since that variant is not marked as default, nothing is.
    other.image_repo = "docker.io/postgres";
    EXPECT_TRUE(analyze_adoption_drift(other, tpl("asset", "{base: docker.io/postgres, variants: [{id: a, tag: '15'}]}", "")).empty());
}

TEST(AdoptDrift, WarningsAndMachineForm) {
    ObservedSpec s = observed();
    EXPECT_TRUE(kl::adopt::adopt_warnings(s, "postgresql").empty());
    s.image_tag = "latest";
    s.labels = {{"kl_uid", "x"}, {"qvr.labels/asset_class", "relational"}};
    s.ports = {{"tcp", 1, 2}};
    std::vector<std::string> codes;
    // The order of the codes is pinned. The two labels account for legacy_labels and
    // redundant_adoption_record, the port and the tag for one code each. The last comes from the
    // species: etcd has no probe script for an admin password.
    for (const auto& w : kl::adopt::adopt_warnings(s, "etcd")) codes.push_back(w.code);
    EXPECT_THAT(codes, testing::ElementsAre("legacy_labels", "published_port", "image_tag_not_pinned",
                                            "redundant_adoption_record", "admin_credential_unverified"));

    // Every dimension keeps its key when it has no items, so a reader of the JSON can rely on all
    // five arrays.
    EXPECT_EQ(kl::adopt::drift_items_to_json({}).dump(),
              R"({"env":[],"image":[],"networks":[],"ports":[],"volumes":[]})");
    const Items items = {{"DB_PASSWORD", "hunter2", "x", "value_differs", AdoptDimension::Env},
                         {"/d", "v", none, "extra_local", AdoptDimension::Volumes}};
    // Both values of DB_PASSWORD come out as null, so the password does not reach the output while
    // its anchor and code do. The volume item keeps its local value, and its null template only
    // means that there was none.
    EXPECT_EQ(kl::adopt::drift_items_to_json(items).dump(),
              R"({"env":[{"anchor":"DB_PASSWORD","code":"value_differs","local":null,"template":null}],"image":[],)"
              R"("networks":[],"ports":[],"volumes":[{"anchor":"/d","code":"extra_local","local":"v","template":null}]})");
}

}  // namespace
