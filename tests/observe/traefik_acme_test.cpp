// Mapping Traefik's storage flag through its binds to a host path.
#include <gtest/gtest.h>

#include "observe/traefik_acme.hpp"

namespace kl::observe {
namespace {

TEST(AcmeStorageHostPath, FlagMappedThroughBinds) {
    const std::string flag = "--certificatesresolvers.le.acme.storage=/letsencrypt/acme.json";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> binds;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"directory bind", {"traefik", flag}, {"/srv/traefik/le:/letsencrypt"}, "/srv/traefik/le/acme.json"},
        {"file bind", {flag}, {"/srv/acme.json:/letsencrypt/acme.json"}, "/srv/acme.json"},
        {"file bind with options", {flag}, {"/srv/acme.json:/letsencrypt/acme.json:rw"}, "/srv/acme.json"},
        {"directory bind with options", {flag}, {"/srv/le:/letsencrypt:ro,Z"}, "/srv/le/acme.json"},
        {"trailing slashes on both sides", {flag}, {"/srv/traefik/le//:/letsencrypt/"}, "/srv/traefik/le/acme.json"},
        {"bind of the root", {flag}, {"/srv/root:/"}, "/srv/root/letsencrypt/acme.json"},
        {"flag in capitals keeps the path's case",
         {"--CertificatesResolvers.LE.ACME.Storage=/LetsEncrypt/acme.json"},
         {"/srv/le:/LetsEncrypt"},
         "/srv/le/acme.json"},
        {"the path's case must match the bind", {"--CERTIFICATESRESOLVERS.le.ACME.STORAGE=/LE/acme.json"},
         {"/srv/le:/le"}, std::nullopt},
        {"first bind that maps it wins", {flag}, {"/a:/other", "/b:/letsencrypt", "/c:/letsencrypt"}, "/b/acme.json"},
        {"only the first flag counts",
         {"--certificatesresolvers.a.acme.storage=/unbound/acme.json", flag},
         {"/srv/le:/letsencrypt"},
         std::nullopt},
        {"no storage flag", {"--certificatesresolvers.le.acme.email=ops@example.com"}, {"/srv/le:/letsencrypt"},
         std::nullopt},
        {"a name prefix is not a directory", {flag}, {"/srv/le:/lets"}, std::nullopt},
        {"bind without a colon", {flag}, {"/srv/le"}, std::nullopt},
        {"named volume", {flag}, {"letsencrypt:/letsencrypt"}, std::nullopt},
        {"parent segment escapes the bind",
         {"--certificatesresolvers.le.acme.storage=/letsencrypt/../etc/acme.json"},
         {"/srv/le:/letsencrypt", "/srv/root:/"},
         std::nullopt},
        {"dots inside a name are fine", {"--certificatesresolvers.le.acme.storage=/letsencrypt/..acme.json"},
         {"/srv/le:/letsencrypt"}, "/srv/le/..acme.json"},
        {"no binds", {flag}, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(acme_storage_host_path(c.args, c.binds), c.want) << c.name;
}

}  // namespace
}  // namespace kl::observe
