// An adopted container's own values carried over into the spec a deploy
// renders for it: environment (held in the record or in the instance's
// secret store), mounts, networks and the image reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/adoption_overrides.hpp"
#include "deploy/container_spec.hpp"
#include "manifest/adoption_record.hpp"
#include "secrets/store.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::manifest::OverrideEnv;
using kl::manifest::OverrideMount;
using kl::manifest::Overrides;

// GoogleTest builds a new fixture for each test, so the changes one test makes to the spec, the
// warnings and the stored values never reach the next.
class AdoptionOverrides : public ::testing::Test {
protected:
    AdoptionOverrides() {
        spec.image = "postgres:16";
        spec.env = {{"LOG_LEVEL", "info"}, {"TZ", "UTC"}};
        // The first mount carries a mode suffix and the other two do not, which is what the
        // volumes test relies on to show how targets are matched.
        spec.volumes = {"/srv/pg/conf:/etc/pg:ro", "/srv/pg/data:/var/lib/postgresql/data", "/srv/pg/run:/run"};
        spec.networks = {"db-pg", "public"};
    }

    // Changes `spec` in place and replaces `stored`, while warnings pile up over repeated calls
    // within one test.
    void apply(const Overrides& overrides) {
        // The callback gets a view of the line, so it is copied into a string that outlives the
        // call.
        stored = apply_adoption_overrides(spec, overrides, "pg-1", secrets.path(),
                                          [this](std::string_view line) { warnings.emplace_back(line); });
    }

    kl::test::TempDir secrets;
    ContainerSpec spec;
    std::vector<std::string> warnings;
    std::vector<std::string> stored;  // the values taken from the secret store
};

TEST_F(AdoptionOverrides, EnvironmentTakesTheRecordsValueOrTheStoredSecret) {
    // The secret has to be on disk before `apply`, since an override without a value is looked up
    // under this root and instance name.
    kl::secrets::write_instance_secret(secrets.path(), "pg-1", "DB_PASSWORD", "kept-password");
    Overrides o;
    o.env = {OverrideEnv{"LOG_LEVEL", "debug"}, OverrideEnv{"EXTRA", "1"}, OverrideEnv{"DB_PASSWORD", std::nullopt}};
    apply(o);
    // LOG_LEVEL goes from info to debug, TZ stays as the template had it, and the other two are
    // new keys.
    const std::map<std::string, std::string> expected = {
        {"DB_PASSWORD", "kept-password"}, {"EXTRA", "1"}, {"LOG_LEVEL", "debug"}, {"TZ", "UTC"}};
    EXPECT_EQ(spec.env, expected);
    EXPECT_TRUE(warnings.empty());
    // Only the stored value is a secret for the run to mask; the record's
    // own values are in the clear there already.
    EXPECT_EQ(stored, std::vector<std::string>{"kept-password"});
}

TEST_F(AdoptionOverrides, UnrestorableSecretKeepsTheTemplateValueWithAWarning) {
    // The message names the default location even though this store lies
    // elsewhere.
    kl::test::ScopedEnv elsewhere("KESTROLANE_SECRETS_ROOT", secrets.path().string());
    Overrides o;
    // TZ fails because nothing is stored for it, BAD.NAME because the name itself is refused.
    // LOG_LEVEL comes last to show that neither failure stops the overrides after it.
    o.env = {OverrideEnv{"TZ", std::nullopt}, OverrideEnv{"BAD.NAME", std::nullopt}, OverrideEnv{"LOG_LEVEL", "warn"}};
    apply(o);
    // BAD.NAME had no template value to fall back on, so it is absent from the result, not present
    // with an empty value.
    EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"LOG_LEVEL", "warn"}, {"TZ", "UTC"}}));
    EXPECT_TRUE(stored.empty());
    // Must be an ASSERT, because the lines below index both warnings.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "warn: override de env `TZ` para `pg-1` não pôde ser restaurado (secret não persistido em "
                           "/opt/kestrolane/pg-1/secrets/TZ) — mantendo o valor do template\n");
    EXPECT_TRUE(warnings[1].starts_with("warn: falha ao ler secret de override `BAD.NAME` para `pg-1`: name inválido"))
        << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with(" — mantendo o valor do template\n")) << warnings[1];
}

TEST_F(AdoptionOverrides, VolumesReplaceTheMountOfTheSameTargetInPlaceElseAppend) {
    Overrides o;
    // An override names the target first and the source second, the reverse of the `source:target`
    // text in the spec. The data mount matches the second entry and is replaced there, while
    // `/backup` matches nothing and goes to the end.
    o.volumes = {OverrideMount{"/var/lib/postgresql/data", "/mnt/old-pg"}, OverrideMount{"/backup", "pgbackup"},
                 OverrideMount{"/etc/pg", "/srv/local-conf"}};
    apply(o);
    const std::vector<std::string> expected = {
        "/srv/pg/conf:/etc/pg:ro",  // a mode suffix hides the target: the override sits beside it
        "/mnt/old-pg:/var/lib/postgresql/data",
        "/srv/pg/run:/run",
        "pgbackup:/backup",
        "/srv/local-conf:/etc/pg",
    };
    EXPECT_EQ(spec.volumes, expected);
}

TEST_F(AdoptionOverrides, NetworksAreAddedOnlyWhenMissing) {
    Overrides o;
    // `public` and `db-pg` are already in the spec and keep their places. `legacy` is listed twice
    // but added once, so the duplicate check also covers names added during the same call.
    o.networks = {"public", "legacy", "db-pg", "legacy"};
    apply(o);
    EXPECT_EQ(spec.networks, (std::vector<std::string>{"db-pg", "public", "legacy"}));
}

TEST_F(AdoptionOverrides, ImageTakesTheRecordedRepositoryAndTag) {
    struct Case {
        std::string image;
        std::optional<std::string> repo, tag;
        std::string expected;
    };
    // A missing half is taken from the current image. A new repository over an untagged image gets
    // `latest`, but with neither half recorded `nginx` stays untagged. The colon of a registry
    // port is not a tag separator: `registry:5000/team/app:1.2` with tag 1.3 loses only the 1.2.
    const std::vector<Case> cases = {
        {"nginx", "registry.local/nginx", std::nullopt, "registry.local/nginx:latest"},
        {"nginx", std::nullopt, "1.27", "nginx:1.27"},
        {"registry:5000/team/app:1.2", std::nullopt, "1.3", "registry:5000/team/app:1.3"},
        {"registry:5000/app", "mirror:5000/app", "2", "mirror:5000/app:2"},
        {"nginx", std::nullopt, std::nullopt, "nginx"},
    };
    for (const auto& c : cases) {
        // Only the image is reset for each case; the rest of the spec carries over, untouched by
        // overrides that hold nothing but image fields.
        spec.image = c.image;
        Overrides o;
        o.image_repo = c.repo;
        o.image_tag = c.tag;
        apply(o);
        EXPECT_EQ(spec.image, c.expected) << c.image;
    }
}

TEST_F(AdoptionOverrides, EmptyOverridesChangeNothing) {
    const ContainerSpec before = spec;
    apply(Overrides{});
    EXPECT_EQ(spec, before);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace kl::deploy
