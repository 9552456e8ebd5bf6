// The directory scan, and the reading of `docker ps` and `docker inspect`
// output as the program's runtime hands it over from a stand-in `docker`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "cli/proxy_containers.hpp"
#include "edgewarden/discovery.hpp"
#include "support/command_line_runtime.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using kl::test::TempDir;
using kl::test::write_executable;
using kl::test::write_text;

// Checks how the host's state becomes typed results: a directory scan into files with digests, and
// `docker` output into container rows, details and a Traefik instance. The scan tests work on real
// temporary directories. The docker tests share a fixture whose install() writes canned output and
// a shell script that prints it; the code under test runs that script, and calls() reads back the
// arguments it was given. A test has to call install() before it uses source, because install() is
// what creates it.
TEST(ScanDynamicDir, ListsAcceptedExtensionsInPathOrderWithDigests) {
    TempDir dir;
    // Only b.yml and a.yaml qualify. The extension match is case-sensitive, so c.YML is out, and a
    // name that is just `.yml` counts as having no extension.
    for (const char* name : {"b.yml", "a.yaml", "c.YML", ".yml", "notes.txt", "noext"}) write_text(dir / name, "x: 1\n");
    // Emptied so that the digest expected below is the well-known SHA-256 of zero bytes.
    write_text(dir / "a.yaml", "");
    // An accepted extension is not enough: a directory that has one is not listed.
    std::filesystem::create_directory(dir / "d.yml");
    auto fs = std::make_shared<const RealFs>();
    DynamicDirScan scan = scan_dynamic_dir(fs, dir.path(), {"yml", "yaml"});
    EXPECT_EQ(scan.source.path, dir.path());
    ASSERT_EQ(scan.files.size(), 2u);
    EXPECT_EQ(scan.files[0].path, dir / "a.yaml");
    EXPECT_EQ(scan.files[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(scan.files[1].path, dir / "b.yml");
    EXPECT_EQ(scan.files[1].origin.path, dir / "b.yml");

    // A directory without files gives an empty list, while a missing one is an error, as the next
    // test shows.
    TempDir empty;
    EXPECT_TRUE(scan_dynamic_dir(fs, empty.path(), {"yml"}).files.empty());
}

TEST(ScanDynamicDir, Failures) {
    TempDir dir;
    auto fs = std::make_shared<const RealFs>();
    EXPECT_EQ(kl::test::error_chain([&] { scan_dynamic_dir(fs, dir / "missing", {"yml"}); }),
              std::vector<std::string>{"dynamic dir does not exist: " + (dir / "missing").string()});
    // The byte 0xff cannot occur in UTF-8. One such file fails the whole scan instead of being
    // left out of it.
    write_text(dir / "bad.yml", std::string("\xff"));
    EXPECT_EQ(kl::test::error_chain([&] { scan_dynamic_dir(fs, dir.path(), {"yml"}); }),
              std::vector<std::string>{"reading " + (dir / "bad.yml").string() + ": stream did not contain valid UTF-8"});
}

// A `docker` that prints canned output for `ps` and `inspect`; asked for a
// container's id and name, it knows every name, as its own id.
class FakeDocker : public ::testing::Test {
protected:
    // The script first appends its arguments to `calls`, so the log grows across installs. For
    // `inspect --type ...` it takes the last argument as the reference (with four arguments the
    // eval runs `ref=${4}`), prints it as id and `/name`, and exits 0 before the canned text is
    // reached. A plain `inspect` prints inspect.out, writes a line to stderr even when it
    // succeeds, and exits with inspect_status.
    void install(const std::string& ps_out, const std::string& inspect_out, int inspect_status = 0) {
        write_text(bin / "ps.out", ps_out);
        write_text(bin / "inspect.out", inspect_out);
        write_executable(bin / "docker",
                         "#!/bin/sh\necho \"$@\" >> \"" + (bin / "calls").string() + "\"\n"
                         "case \"$1\" in\n"
                         "  ps) cat \"" + (bin / "ps.out").string() + "\" ;;\n"
                         "  inspect) [ \"$2\" = --type ] && { eval \"ref=\\${$#}\"; printf '%s\\t/%s\\n' \"$ref\" \"$ref\"; exit 0; }\n"
                         "    cat \"" + (bin / "inspect.out").string() + "\"; echo 'inspect said no' >&2; exit " +
                             std::to_string(inspect_status) + " ;;\n"
                         "esac\n");
        // Created once, on the first install. Later installs rewrite the files under the same
        // paths, so the existing runtime and source pick up the new output.
        if (!runtime) {
            runtime.emplace(bin / "docker");
            source.emplace(**runtime);
        }
    }
    // Empty when the script has not run yet, because only a run creates the log.
    std::string calls() {
        auto text = kl::read_file_if_exists(bin / "calls");
        return text ? *text : "";
    }
    TempDir bin;
    std::optional<kl::test::CommandLineRuntime> runtime;
    std::optional<kl::cli::RuntimeContainerSource> source;
};

TEST_F(FakeDocker, PsRowsAndTheirLabels) {
    // Labels are split at commas and then at the first `=`, with blanks trimmed: ` b = 2 ` gives b
    // -> 2, `kl_instance=x=y` keeps `x=y`, and `c`, having no `=`, is dropped. The line may end in
    // CRLF. A row that is valid JSON but no object still counts, with its fields empty.
    install(R"({"ID":"c1","Names":"traefik,alias","Image":"img","Labels":"a=1, b = 2 ,c,kl_instance=x=y"})"
            "\r\n"
            R"(["not an object"])"
            "\n",
            "[]");
    auto rows = discover_containers(*source, "kl_instance=traefik");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].names, "traefik,alias");
    EXPECT_EQ(rows[0].labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"kl_instance", "x=y"}}));
    EXPECT_TRUE(rows[1].id.empty());
    EXPECT_EQ(calls(), "ps --format {{json .}} --filter label=kl_instance=traefik\n");

    // The final newline ends a row, but the blank line before it is a row of its own and no valid
    // JSON. Its empty text is what follows the colon in the message.
    install("{\"ID\":\"c1\"}\n\n", "[]");
    EXPECT_EQ(kl::test::error_chain([&] { discover_containers(*source); }).front(), "parsing docker ps row: ");
}

TEST_F(FakeDocker, InspectReadsThePointersAndRefusesOddOutput) {
    // Values of the wrong type do not fail the parse: the numeric label `n` is dropped, and the
    // mount whose Source is 7 stays with an empty source. Both slashes before the name go, and the
    // networks come out sorted.
    install("", R"([{"Name":"//x","Config":{"Image":"img","Labels":{"k":"v","n":1}},
        "Mounts":[{"Source":"/srv/dyn","Destination":"/etc/traefik/dynamic","Mode":"ro"},{"Source":7}],
        "NetworkSettings":{"Networks":{"zeta":{},"alpha":{}}}}])");
    ContainerDetails d = inspect_container(*source, "x");
    EXPECT_EQ(d.name, "x");
    EXPECT_EQ(d.image, "img");
    EXPECT_EQ(d.labels, (std::map<std::string, std::string>{{"k", "v"}}));
    ASSERT_EQ(d.mounts.size(), 2u);
    EXPECT_EQ(d.mounts[0].mode, "ro");
    EXPECT_EQ(d.mounts[1].source, "");
    EXPECT_EQ(d.networks, (std::vector<std::string>{"alpha", "zeta"}));

    install("", "[]");
    EXPECT_EQ(kl::test::error_chain([&] { inspect_container(*source, "x"); }),
              std::vector<std::string>{"docker inspect returned empty array"});
    install("", "{}");
    EXPECT_EQ(kl::test::error_chain([&] { inspect_container(*source, "x"); }).front(), "parsing docker inspect output");
    // With a non-zero exit the message carries the command's stderr, its newline included, and
    // stdout is not parsed.
    install("", "", 1);
    EXPECT_EQ(kl::test::error_chain([&] { inspect_container(*source, "nope"); }),
              std::vector<std::string>{"docker inspect failed: inspect said no\n"});
}

// The labelled container is inspected by the name its row shows; the first
// mount at exactly each destination gives the directory and the file.
TEST_F(FakeDocker, TheLabelledContainerByNameAndItsMounts) {
    install(R"({"ID":"0123456789ab","Names":"kl-proxy","Image":"img","Labels":"kl_instance=traefik"})"
            "\n",
            R"([{"Name":"/kl-proxy","Mounts":[
                {"Source":"/srv/slash","Destination":"/etc/traefik/dynamic/"},
                {"Source":"/srv/static","Destination":"/etc/traefik/traefik.yaml"},
                {"Source":"/srv/dyn","Destination":"/etc/traefik/dynamic"},
                {"Source":"/srv/later","Destination":"/etc/traefik/dynamic"},
                {"Source":"/srv/yml","Destination":"/etc/traefik/traefik.yml"}]}])");
    // The destination with a trailing slash is passed over, /srv/dyn wins over the later mount at
    // the same place, and the `.yaml` mount is taken ahead of the `.yml` one listed after it.
    std::optional<TraefikInstance> found = find_traefik_instance(*source);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->container.name, "kl-proxy");
    EXPECT_EQ(found->dynamic_dir, std::filesystem::path("/srv/dyn"));
    EXPECT_EQ(found->static_config_path, std::filesystem::path("/srv/static"));
    // The canned output names no address or port, so this URL does not come from the container.
    EXPECT_EQ(found->api_url, "http://127.0.0.1:8080");
    // The newlines on both sides pin a whole logged line: an `inspect` with the name as its one
    // argument, after some earlier call.
    EXPECT_NE(calls().find("\ninspect kl-proxy\n"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("0123456789ab"), std::string::npos) << calls();

    // Only a trailing-slash destination: found, without a directory.
    install(R"({"ID":"0123456789ab","Names":"kl-proxy","Image":"img","Labels":"kl_instance=traefik"})"
            "\n",
            R"([{"Name":"/kl-proxy","Mounts":[{"Source":"/srv/slash","Destination":"/etc/traefik/dynamic/"}]}])");
    found = find_traefik_instance(*source);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->dynamic_dir.has_value());
    EXPECT_FALSE(found->static_config_path.has_value());
}

TEST(Discovery, DockerThatCannotStart) {
    TempDir dir;
    kl::test::CommandLineRuntime runtime(dir / "no-such-docker");
    kl::cli::RuntimeContainerSource source(*runtime);
    auto chain = kl::test::error_chain([&] { discover_containers(source); });
    // Stops the test here, since front() on an empty chain would be undefined.
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "running `docker ps`");
    // The same failure that discover_containers throws is turned into "no instance" here, so a
    // caller gets no error.
    EXPECT_FALSE(find_traefik_instance(source).has_value());
}

}  // namespace
}  // namespace kl::edgewarden
