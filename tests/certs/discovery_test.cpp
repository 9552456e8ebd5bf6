// Finding Traefik, its ACME store and its resolvers from what docker reports,
// without an engine: ps output, command lines, binds over temporary files,
// and the fixed fallback inside a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "certs/acme_locator.hpp"
#include "certs/resolvers.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/private_mounts.hpp"
#include "support/support.hpp"

namespace kl::certs {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using kl::test::write_executable;
using kl::test::write_text;

TEST(AcmeResolverNames, DeduplicatedCaseInsensitivelyKeepingTheFirstSpelling) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"e-mail and storage of one resolver",
         {"--certificatesresolvers.le.acme.email=ops@example.com", "--certificatesresolvers.le.acme.storage=/le/a.json"},
         {"le"}},
        {"mixed-case prefix first",
         {"--CertificatesResolvers.LE.acme.email=x", "--certificatesresolvers.le.acme.storage=/x"},
         {"LE"}},
        {"order of first appearance",
         {"--certificatesresolvers.zerossl.acme.email=x", "--entrypoints.web.address=:80",
          "--certificatesresolvers.le.ACME.tlschallenge=true", "--certificatesresolvers.ZeroSSL.acme.storage=/z"},
         {"zerossl", "le"}},
        {"options that are not acme", {"--certificatesresolvers.le.dnschallenge.provider=x", "--api.insecure=true"}, {}},
        {"nothing after the prefix", {"--certificatesresolvers.le", "--certificatesresolvers."}, {}},
        {"acme must follow the name", {"--certificatesresolvers.le.tailscale=true", "--certificatesresolvers.acme"}, {}},
        {"static file only", {"traefik", "--configFile=/etc/traefik/traefik.yml"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(acme_resolver_names(c.args), c.want) << c.name;
}

// A `docker` that logs each run and answers like an engine with a
// Traefik container, whose id is "cid-proxy".
void write_docker_stub(const fs::path& dir, const fs::path& log) {
    write_executable(dir / "docker",
                     "#!/bin/sh\n"
                     "echo \"$*\" >> '" + log.string() + "'\n"
                     "case \"$1\" in\n"
                     "  ps) printf 'web\\tnginx:1\\nproxy\\ttraefik:v3\\n' ;;\n"
                     "  inspect) [ \"$2\" = --type ] && { printf 'cid-proxy\\t/proxy\\n'; exit 0; }; printf '[\"traefik\"]\\t[\"--certificatesresolvers.le.acme.email=ops@example.com\","
                     "\"--certificatesresolvers.LE.acme.storage=/le/acme.json\",\"--certificatesresolvers.zs.acme.email=x\"]\\n' ;;\n"
                     "esac\n");
}

TEST(TraefikAcmeResolvers, ComputedOnceAndShared) {
    TempDir dir;
    write_docker_stub(dir.path(), dir / "docker.log");
    // A child of its own, so the process-wide list starts uncomputed.
    auto child = kl::test::run_in_child([&] {
        kl::test::CommandLineRuntime docker(dir / "docker");
        const auto& first = traefik_acme_resolvers(*docker);
        const auto& second = traefik_acme_resolvers(*docker);
        std::printf("%s|%s|%d\n", first.at(0).c_str(), first.at(1).c_str(), &first == &second ? 1 : 0);
        return static_cast<int>(first.size());
    });
    EXPECT_EQ(child.status, 2) << child.err;
    EXPECT_EQ(child.out, "le|zs|1\n");
    EXPECT_EQ(kl::read_file(dir / "docker.log"),
              "ps --format {{.Names}}\t{{.Image}}\n"
              "inspect --type container --format {{.Id}}\t{{.Name}} -- proxy\n"
              "inspect --format {{json .Config.Cmd}}\t{{json .Args}} cid-proxy\n");
}

TEST(TraefikAcmeResolvers, EmptyWithoutADockerToAsk) {
    TempDir dir;
    kl::test::CommandLineRuntime docker(dir / "no-such-docker");
    EXPECT_TRUE(discover_acme_resolvers(*docker).empty());
}

// ACME store files for the bind candidates.
const std::string kWithCertificate = R"({"le":{"Certificates":[{"domain":{"main":"a.example"}}]}})";
const std::string kWithoutCertificate = R"({"le":{"Account":{},"Certificates":[]}})";

TEST(LocateAcmeJson, StorageFlagFirstThenBindCandidates) {
    TempDir t;
    write_text(t / "a/acme.json", kWithoutCertificate);
    write_text(t / "b/acme.json", kWithCertificate);
    write_text(t / "c/acme.json", kWithCertificate);
    const std::string root = t.path().string();
    const std::string flag = "--certificatesresolvers.le.acme.storage=/le/acme.json";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> binds;
        std::string want;
    };
    const Case cases[] = {
        {"flag mapped even where no file exists yet", {flag}, {root + "/none:/le", root + "/b:/b"}, root + "/none/acme.json"},
        {"first candidate holding a certificate", {}, {root + "/a:/a", root + "/b:/b", root + "/c:/c"}, root + "/b/acme.json"},
        {"first candidate when none holds one", {}, {root + "/a:/a", root + "/a:/again"}, root + "/a/acme.json"},
        {"flag with a parent segment falls back to candidates",
         {"--certificatesresolvers.le.acme.storage=/le/../b/acme.json"},
         {root + "/a:/le", root + "/c:/c"},
         root + "/c/acme.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(locate_acme_json(c.args, c.binds), c.want) << c.name;
}

TEST(LocateAcmeJson, FixedFallbackOnlyWhenItExists) {
    // /opt is a private tmpfs in the child: the host's /opt is never seen or touched.
    auto child = kl::test::run_with_private_mounts([] {
        kl::test::mount_tmpfs("/opt");
        const bool absent = !locate_acme_json({}, {}).has_value();
        fs::create_directories("/opt/traefik");
        std::ofstream("/opt/traefik/acme.json") << "{}";
        const auto present = locate_acme_json({"--certificatesresolvers.le.acme.storage=/unbound/acme.json"}, {});
        std::printf("%d %s\n", absent ? 1 : 0, present.value_or("-").c_str());
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "1 /opt/traefik/acme.json\n");
}

}  // namespace
}  // namespace kl::certs
