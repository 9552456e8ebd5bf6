// Finding Traefik and its ACME store from what docker reports: ps output,
// bind candidates over temporary files, and the deploy's lookup through a
// runtime on the command line whose stub `docker` answers ps and inspect
// with each case's output and status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "observe/traefik_acme.hpp"
#include "observe/traefik_container.hpp"
#include "support/command_line_runtime.hpp"
#include "support/support.hpp"

namespace kl::observe {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using kl::test::write_executable;
using kl::test::write_text;

// A docker that logs its arguments and prints <dir>/<verb>.out, exiting with
// the status in <dir>/<verb>.rc; asked for a container's id and name, it
// knows every name, as the id "id-<name>".
fs::path docker_stub(const fs::path& dir) {
    const fs::path program = dir / "docker";
    write_executable(program, "#!/bin/sh\n"
                              "d='" + dir.string() + "'\n"
                              "echo \"$*\" >> \"$d/log\"\n"
                              "if [ \"$2\" = --type ]; then eval \"ref=\\${$#}\"; printf 'id-%s\\t/%s\\n' \"$ref\" \"$ref\"; exit 0; fi\n"
                              "cat \"$d/$1.out\" 2>/dev/null\n"
                              "exit \"$(cat \"$d/$1.rc\" 2>/dev/null || echo 0)\"\n");
    return program;
}

const std::string kWithCertificate = R"({"le":{"Certificates":[{"domain":{"main":"a.example"}}]}})";
const std::string kWithoutCertificate = R"({"le":{"Account":{},"Certificates":[]}})";

TEST(TraefikContainerIn, FirstLineWhoseImageOrNameMentionsTraefik) {
    struct Case {
        const char* name;
        std::string ps;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"image in capitals", "web\tnginx:1\nedge\tREGISTRY/TRAEFIK:v3\n", "edge"},
        {"name in any case", "web\tnginx:1\nMy-Traefik-1\tproxy:2\n", "My-Traefik-1"},
        {"first match wins", "a-traefik\tbusybox\nb\ttraefik:v3\n", "a-traefik"},
        {"line without tab skipped", "traefik\nweb\tnginx\n", std::nullopt},
        {"carriage returns", "web\tnginx\r\nedge\ttraefik\r\n", "edge"},
        {"nothing", "", std::nullopt},
        {"no traefik", "web\tnginx\ndb\tpostgres:16\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(traefik_container_in(c.ps), c.want) << c.name;
}

TEST(AcmePathsFromBinds, FilesNamedAcmeJsonAndDirectoriesHoldingOne) {
    TempDir t;
    write_text(t / "dir/acme.json", kWithoutCertificate);
    write_text(t / "file/acme.json", kWithoutCertificate);
    write_text(t / "other.json", kWithoutCertificate);
    fs::create_directories(t / "empty");
    fs::create_directories(t / "dir-named/acme.json");  // a directory, not a store
    fs::create_directories(t / "linked");
    fs::create_symlink(t / "dir/acme.json", t / "linked/acme.json");
    const std::string root = t.path().string();
    const std::vector<std::string> binds = {
        root + "/empty:/x",
        root + "/other.json:/y/acme.json",
        root + "/dir:/le:ro",
        root + "/file/acme.json:/letsencrypt/acme.json",
        root + "/dir-named:/z",
        root + "/missing:/m",
        "acme.json:/le/acme.json",  // a volume name, not a host path
        root + "/linked/acme.json",  // no colon: the whole text is the source
    };
    EXPECT_EQ(acme_paths_from_binds(binds),
              (std::vector<std::string>{root + "/dir/acme.json", root + "/file/acme.json", root + "/linked/acme.json"}));
}

TEST(LocateTraefikAcme, FromTheRunningTraefikElseTheDefault) {
    TempDir t;
    write_text(t / "a/acme.json", kWithoutCertificate);
    write_text(t / "b/acme.json", kWithCertificate);
    const std::string root = t.path().string();
    const std::string ps = "web\tnginx:1\nproxy\ttraefik:v3\n";
    const std::string flag = R"(["--certificatesresolvers.le.acme.storage=/le/acme.json"])";
    const std::string fallback(kDefaultAcmeStore);
    struct Case {
        const char* name;
        std::string ps_out;
        int ps_rc;
        std::string inspect_out;
        int inspect_rc;
        std::string want;
    };
    const Case cases[] = {
        {"storage flag mapped through a bind", ps, 0, "[\"traefik\"]\t" + flag + "\t[\"" + root + "/le/:/le\"]\n", 0,
         root + "/le/acme.json"},
        {"flag in the configured command", ps, 0, flag + "\tnull\t[\"" + root + "/le:/le:rw\"]\n", 0,
         root + "/le/acme.json"},
        {"store in a volume: the bind candidate with a certificate",
         ps, 0, "null\t" + flag + "\t[\"" + root + "/a:/a\",\"" + root + "/b:/b\"]\n", 0, root + "/b/acme.json"},
        {"no candidate holds a certificate: the first", ps, 0,
         "null\t[]\t[\"" + root + "/a:/a\",\"" + root + "/a/acme.json:/x/acme.json\"]\n", 0, root + "/a/acme.json"},
        {"no binds", ps, 0, "null\t" + flag + "\tnull\n", 0, fallback},
        {"inspect not valid JSON", ps, 0, "{{oops\n", 0, fallback},
        {"inspect fails", ps, 0, "[\"traefik\"]\t" + flag + "\t[\"" + root + "/le:/le\"]\n", 1, fallback},
        {"ps fails", ps, 1, "[\"traefik\"]\t" + flag + "\t[\"" + root + "/le:/le\"]\n", 0, fallback},
        {"no traefik running", "web\tnginx:1\n", 0, "[\"traefik\"]\t" + flag + "\t[\"" + root + "/le:/le\"]\n", 0,
         fallback},
    };
    for (const auto& c : cases) {
        TempDir stub;
        write_text(stub / "ps.out", c.ps_out);
        write_text(stub / "ps.rc", std::to_string(c.ps_rc));
        write_text(stub / "inspect.out", c.inspect_out);
        write_text(stub / "inspect.rc", std::to_string(c.inspect_rc));
        kl::test::CommandLineRuntime docker(docker_stub(stub.path()));
        EXPECT_EQ(locate_traefik_acme(*docker), c.want) << c.name;
    }
}

TEST(LocateTraefikAcme, AsksDockerForTheContainerThenItsCommandLineAndBinds) {
    TempDir stub;
    write_text(stub / "ps.out", "traefik-edge\tbusybox\n");
    kl::test::CommandLineRuntime docker(docker_stub(stub.path()));
    locate_traefik_acme(*docker);
    EXPECT_EQ(kl::read_file(stub / "log"),
              "ps --format {{.Names}}\t{{.Image}}\n"
              "inspect --type container --format {{.Id}}\t{{.Name}} -- traefik-edge\n"
              "inspect --format {{json .Config.Cmd}}\t{{json .Args}}\t{{json .HostConfig.Binds}} id-traefik-edge\n");
    kl::test::CommandLineRuntime missing(stub / "no-such-docker");
    EXPECT_EQ(locate_traefik_acme(*missing), kDefaultAcmeStore);
}

}  // namespace
}  // namespace kl::observe
