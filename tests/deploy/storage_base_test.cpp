// The storage base of an instance: applications under apps/, every other
// archetype under assets/<species>/, below the data root resolved per call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/storage_base.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

// Sets the data root through the environment, reads the roots anew for each row and compares the
// instance's base path; only the `application` rows land under apps/, the others under assets/
// with the species in between.
TEST(StorageBase, ApplicationsAndAssetsBelowTheDataRoot) {
    kl::test::TempDir home;
    // Points the home at an empty directory, so the result does not depend on the machine's own.
    kl::test::ScopedEnv home_env("KESTROLANE_HOME", home.path().string());
    struct Case {
        std::optional<std::string> root;
        const char* archetype;
        const char* species;
        const char* uid;
        const char* base;
    };
    // The root is joined as text: "/srv/kl/" keeps its slash, which gives the double one in the
    // last row.
    const std::vector<Case> cases = {
        {std::nullopt, "application", "wordpress", "blog-1", "/data/apps/blog-1"},
        {std::nullopt, "asset", "mariadb", "mariadb", "/data/assets/mariadb/mariadb"},
        {std::nullopt, "worker", "queue", "q-1", "/data/assets/queue/q-1"},
        {std::nullopt, "static", "site", "s-1", "/data/assets/site/s-1"},
        {std::nullopt, "multi_component_saas", "crm", "c-1", "/data/assets/crm/c-1"},
        {std::nullopt, "network_appliance", "vpn", "v-1", "/data/assets/vpn/v-1"},
        {"/srv/kl", "application", "wordpress", "blog-1", "/srv/kl/apps/blog-1"},
        {"/srv/kl/", "asset", "mariadb", "db", "/srv/kl//assets/mariadb/db"},
    };
    for (const auto& c : cases) {
        // Must be in place before from_environment() runs; nullopt unsets the variable, giving
        // /data.
        kl::test::ScopedEnv root("KESTROLANE_DATA_ROOT", c.root);
        EXPECT_EQ(compute_storage_base(kl::roots::Roots::from_environment(), c.archetype, c.species, c.uid), c.base) << c.archetype;
    }
}

}  // namespace
}  // namespace kl::deploy
