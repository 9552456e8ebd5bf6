// The certificate export directories `certs sync` trusts: those a deploy of
// this home created for a `traefik_cert` storage, and never one a container
// of the same instance can write.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deploy/cert_exports.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace fs = std::filesystem;

// Checks deployed_cert_export_dirs by writing manifest directories under a temporary home and
// comparing the set of paths it returns. An instance is a directory below roots.manifests(): its
// deploy.json supplies the storage base and its template.yaml the storages, and a trusted path is
// the storage base joined with the id of a traefik_cert storage. The first test runs a table with
// one readable instance at a time, the second puts several instances side by side because a bind
// of one can cost another its trust, and the last leaves the manifests directory out. The /d/...
// paths are just text in these files; the tests do not create them.
constexpr const char* kHeader =
    "spec: \"3\"\n"
    "identity: {slug: mail, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
    "           links: {repo: 'https://github.com/me/mail'}}\n"
    "image: kl-test/busybox:1\n";

TEST(DeployedCertExportDirs, ExportsOfDeployedInstancesThatNoContainerCanWrite) {
    struct Case {
        const char* name;
        std::optional<std::string> storage_base;  // the record's; none: a record without one
        std::optional<std::string> snapshot;      // template.yaml; none: missing
        // Holds storage ids, not paths; the loop joins them with storage_base. It has to stay
        // empty in a case without a storage base.
        std::set<std::string> trusted;            // below the storage base
    };
    // The untrusted cases differ in how a container gets at the directory. In case d a volume
    // shares the id tls, so both storages lead to the same directory; in e a volume appears once
    // the profile applies, so profiles count as well as the base template. In g and j a bind names
    // the directory itself, and in k the bind of /d/assets/mail contains /d/assets/mail/k/tls.
    // Case l guards against a plain prefix comparison: /d/assets/mail/l/tls2 begins with the text
    // of .../l/tls but is a sibling, so tls stays trusted.
    const std::vector<Case> cases = {
        {"a traefik_cert storage beside a volume", "/d/assets/mail/a",
         std::string(kHeader) +
             "storage:\n  - {id: data, kind: volume, mount: /data}\n"
             "  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n",
         {"tls"}},
        {"a storage base written with a doubled slash", "/d//assets/mail/b/",
         std::string(kHeader) + "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n", {"tls"}},
        {"one added by a profile", "/d/assets/mail/c",
         std::string(kHeader) +
             "profiles:\n  mail:\n    overrides:\n"
             "      storage+: {id: smtp, kind: traefik_cert, mount: /tls, host: m.example}\n",
         {"smtp"}},
        {"the same id a volume", "/d/assets/mail/d",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: volume, mount: /data}\n"
             "  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n",
         {}},
        {"a volume under a profile", "/d/assets/mail/e",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "profiles:\n  plain:\n    overrides:\n      storage[0].kind: volume\n",
         {}},
        {"the config files' directory", "/d/assets/mail/f",
         std::string(kHeader) +
             "storage:\n  - {id: config, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "  - {id: conf, kind: config_file, mount: /etc/app.conf, template: x}\n",
         {}},
        {"a bind of the same directory", "/d/assets/mail/g",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "  - {id: raw, kind: bind, host_path: /d/assets/mail/g/tls, mount: /raw}\n",
         {}},
        {"a bind of the same directory with a trailing slash", "/d/assets/mail/j",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "  - {id: raw, kind: bind, host_path: /d/assets/mail/j/tls/, mount: /raw}\n",
         {}},
        {"a bind of a directory above it", "/d/assets/mail/k",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "  - {id: raw, kind: bind, host_path: /d/assets/mail, mount: /raw}\n",
         {}},
        {"a bind of a sibling whose name begins alike", "/d/assets/mail/l",
         std::string(kHeader) +
             "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n"
             "  - {id: raw, kind: bind, host_path: /d/assets/mail/l/tls2, mount: /raw}\n",
         {"tls"}},
        {"a record without a storage base", std::nullopt,
         std::string(kHeader) + "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n", {}},
        {"no template snapshot", "/d/assets/mail/h", std::nullopt, {}},
        {"a snapshot that does not read", "/d/assets/mail/i", std::string("storage: [\n"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so that a directory trusted by an earlier case cannot show
        // up in this result.
        kl::test::TempDir t;
        kl::roots::Roots roots;
        roots.home = t / "home";
        const fs::path dir = roots.manifests() / "inst";
        // The JSON object is left open here so that storage_base can be appended; the closing
        // brace is added when the file is written.
        std::string record = R"({"instance_uid":"inst","species":"mail","idem_key":"","state":"COMMITTED")";
        if (c.storage_base) record += R"(,"storage_base":")" + *c.storage_base + "\"";
        kl::test::write_text(dir / "deploy.json", record + "}");
        if (c.snapshot) kl::test::write_text(dir / "template.yaml", *c.snapshot);
        // Names that are no instance and records that do not read vouch for nothing.
        kl::test::write_text(roots.manifests() / ".trash/deploy.json", record + "}");
        kl::test::write_text(roots.manifests() / "broken/deploy.json", "{");

        std::set<fs::path> expected;
        // Dereferencing storage_base is sound because the loop body runs just for cases that list
        // an id, and those have a base. Normalising gives the form the function must return:
        // /d//assets/mail/b/ joined with tls becomes /d/assets/mail/b/tls.
        for (const std::string& id : c.trusted) expected.insert((fs::path(*c.storage_base) / id).lexically_normal());
        EXPECT_EQ(deployed_cert_export_dirs(roots), expected);
    }
}

// Another instance's container that may write the directory, or one above
// it, takes the trust away as well.
TEST(DeployedCertExportDirs, AnotherInstancesWritableBindAboveTheExportTakesItsTrust) {
    kl::test::TempDir t;
    kl::roots::Roots roots;
    roots.home = t / "home";
    const std::string cert = std::string(kHeader) + "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: m.example}\n";
    // Writes the record and snapshot of one more instance. It can be called between two
    // expectations, since the function under test is called again and must see the new files.
    const auto deployed = [&](const std::string& uid, const std::string& base, const std::string& snapshot) {
        kl::test::write_text(roots.manifests() / uid / "deploy.json",
                             R"({"instance_uid":")" + uid + R"(","species":"mail","idem_key":"","state":"COMMITTED",)" +
                                 R"("storage_base":")" + base + "\"}");
        kl::test::write_text(roots.manifests() / uid / "template.yaml", snapshot);
    };
    deployed("mail-a", "/d/apps/mail/a", cert);
    deployed("mail-b", "/d/apps/mail/b", cert);
    // Both exports are trusted at first, which shows that the loss below comes from the instance
    // added next.
    EXPECT_EQ(deployed_cert_export_dirs(roots), (std::set<fs::path>{"/d/apps/mail/a/tls", "/d/apps/mail/b/tls"}));

    // The bind sits in another instance with its own storage base, and its host_path
    // /d/apps/mail/a/ is the parent of mail-a's export, written with a trailing slash.
    deployed("backup", "/d/apps/backup/c",
             std::string(kHeader) + "storage:\n  - {id: all, kind: bind, host_path: /d/apps/mail/a/, mount: /all}\n");
    EXPECT_EQ(deployed_cert_export_dirs(roots), (std::set<fs::path>{"/d/apps/mail/b/tls"}));
}

// A home without any deploy is a normal state: the answer is an empty set, and an exception would
// fail the test.
TEST(DeployedCertExportDirs, NoManifestsDirectoryTrustsNothing) {
    kl::test::TempDir t;
    kl::roots::Roots roots;
    roots.home = t / "home";
    EXPECT_TRUE(deployed_cert_export_dirs(roots).empty());
}

}  // namespace
}  // namespace kl::deploy
