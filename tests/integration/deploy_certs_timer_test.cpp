// The certificate-sync timer of an applying deploy, in a private mount
// namespace with a tmpfs over /etc/systemd/system and a stand-in systemctl
// first on PATH, so the host's units are never touched: installed when a
// storage entry exports a certificate, left alone otherwise, and only a
// warning when its units cannot be written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "support/private_mounts.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitDir = "/etc/systemd/system";

// A worker idling on the test image: an applying run goes to its end.
std::string template_text(bool exports_certificate, const std::string& network) {
    std::string text =
        "spec: \"3\"\n"
        "identity: {slug: mail, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
        "           links: {repo: 'https://github.com/me/mail'}}\n" +
        kl::test::idle_worker_template_body(network) +
        "config:\n"
        "  required:\n"
        "    domain: {type: hostname, help: Public name}\n"
        "storage:\n"
        "  - {id: data, kind: volume, mount: /data}\n";
    if (exports_certificate) text += "  - {id: tls, kind: traefik_cert, mount: /tls, host: '${input.domain}'}\n";
    return text;
}

TEST(DeployCertsTimer, InstalledWhenAStorageEntryExportsACertificateAndOnlyWarnedAboutWhenItCannotBe) {
    kl::test::docker_host();
    struct Case {
        const char* name;
        bool exports_certificate;
        const char* unit_dir_options;  // of the tmpfs over the unit directory
        bool installed;
        bool warned;
    };
    const Case cases[] = {
        {"a certificate export", true, "", true, false},
        {"no certificate export", false, "", false, false},
        {"a unit directory that cannot be written", true, "ro", false, true},
    };
    kl::test::EngineLitter litter;
    const std::string network = litter.network_name("kl-mail");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kl::test::TempDir t;
        const std::string uid = litter.instance("mail");
        kl::test::write_text(t / "templates" / "mail.yaml", template_text(c.exports_certificate, network));
        kl::test::write_executable(t / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + (t / "systemctl.log").string() +
                                                                "'\n");
        const std::map<std::string, std::string> env = {
            {"KESTROLANE_HOME", (t / "home").string()},
            {"KESTROLANE_DATA_ROOT", (t / "data").string()},
            {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()},
            {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (t / "state").string()},
            {"KESTROLANE_CACHE_ROOT", (t / "cache").string()},
            {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
        };
        // The child reports what it saw in its exit status: 1 the timer unit
        // written, 2 the warning printed, 4 the run succeeded.
        const auto child = kl::test::run_with_private_mounts([&] {
            kl::test::mount_tmpfs(kUnitDir, c.unit_dir_options);
            auto r = kl::test::run_kestrolane({"deploy", "--species", "mail", "--instance-uid", uid,
                                               "--templates-dir", (t / "templates").string(),
                                               "--input", "domain=mail.example.com", "--offline", "--apply"},
                                              env);
            std::fputs(r.err.c_str(), stdout);
            int seen = 0;
            if (fs::exists(fs::path(kUnitDir) / "kestrolane-certs-sync.timer")) seen |= 1;
            if (r.err.find("warn: timer `kestrolane-certs-sync` não instalado: ") != std::string::npos &&
                r.err.find(" — rode `kestrolane certs sync` à mão até corrigir\n") != std::string::npos)
                seen |= 2;
            if (r.exit_code == 0) seen |= 4;
            return seen;
        });
        EXPECT_EQ(child.status, (c.installed ? 1 : 0) | (c.warned ? 2 : 0) | 4) << child.out << child.err;
        const std::string log = kl::read_file_if_exists(t / "systemctl.log").value_or("");
        EXPECT_EQ(log.find("enable --now kestrolane-certs-sync.timer") != std::string::npos, c.installed) << log;
    }
}

}  // namespace
