// The readings of status, verify, recovery and debug test that need no
// engine: Docker's output texts read, the restore's arguments, the status
// table's layout, verify --all over a deployment that cannot be verified,
// and the self-test over a stand-in executable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands/actions_cmd.hpp"
#include "cli/commands/debug.hpp"
#include "cli/commands/recovery.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/verify.hpp"
#include "docker/common.hpp"
#include "manifest/local_manifest.hpp"
#include "manifest/storage.hpp"
#include "support/command_context.hpp"
#include "support/fake_docker.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;
namespace st = kl::cli::status;
namespace vf = kl::cli::verify;

// Flattens the ports into one string, so a single comparison covers their number, order and
// fields. Port 80 over tcp bound to host port 8080 and accessible reads "80/tcp=8080+ "; without a
// host port a dash stands in its place. Each entry ends in a space, and an empty list gives "".
std::string ports_text(const std::vector<st::PortStatus>& ports) {
    std::string out;
    for (const auto& p : ports)
        out += std::to_string(p.container_port) + "/" + p.protocol + "=" +
               (p.host_port ? std::to_string(*p.host_port) : "-") + (p.accessible ? "+" : "") + " ";
    return out;
}

TEST(StatusReadings, PortTokens) {
    struct Case {
        const char* reading;
        const char* parsed;
    };
    // Tokens are separated by spaces, container port before the equals sign and host port after
    // it. A missing protocol means tcp, and a leading plus sign is accepted. A container port that
    // is not a number, or is above 65535 like 70000, drops its token, while an unreadable host
    // port, as in 80/tcp=x, only leaves the port unbound.
    const Case cases[] = {
        {"80/tcp=8080 ", "80/tcp=8080+ "},
        {"443/tcp= ", "443/tcp=- "},
        {"53/udp=53 ", "53/udp=53+ "},
        {"+8080=+81", "8080/tcp=81+ "},
        {"9000", "9000/tcp=- "},
        {"http/tcp=80 70000/tcp=1 80/tcp=x 22/tcp=22", "80/tcp=- 22/tcp=22+ "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ports_text(st::parse_port_bindings(c.reading)), c.parsed) << c.reading;
}

TEST(StatusReadings, MountPieces) {
    // Mounts are separated by spaces and their fields by bars: type, name, then the path in the
    // container. The last piece has two fields and is dropped, so three pieces give two mounts.
    // The bind has an empty name and is still kept, but unlike the volume it does not count as
    // persistent.
    auto v = st::parse_status_mounts("volume|data|/var/lib|/src bind||/etc/conf|/host/conf short|x ");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "data");
    EXPECT_EQ(v[0].docker_name, "data");
    EXPECT_EQ(v[0].container_path, "/var/lib");
    EXPECT_TRUE(v[0].persistent);
    EXPECT_EQ(v[1].name, "");
    EXPECT_EQ(v[1].volume_type, "bind");
    EXPECT_FALSE(v[1].persistent);
    EXPECT_TRUE(v[1].exists);
}

TEST(StatusReport, CutsLongImagesAndCountsOnlyTheStatesItNames) {
    // Switches colour off while the test runs, so the rows can be compared as plain text without
    // escape codes between the columns.
    ScopedEnv colour("NO_COLOR", "1");
    st::StatusData data;
    // The summary is set by hand and not derived from the two assets, so the report's totals
    // depend on these numbers and its rows on the list below.
    data.summary = {2, 1, 0, 0, 0};
    st::InstanceStatus a, b;
    a.species = "web";
    a.status = "running";
    // One character over the column's 20, so it is cut to 17 plus three dots, which is 20 again.
    // The second image has exactly 20 and must stay whole.
    a.image = std::string(21, 'a');
    b.species = "job";
    b.status = "created";
    b.image = std::string(20, 'b');
    data.assets = {a, b};
    auto text = st::render_report(data, {});
    EXPECT_NE(text.find("  ✓ web             running      -            " + std::string(17, 'a') + "...\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  · job             created      -            " + std::string(20, 'b') + "\n"), std::string::npos)
        << text;
    // Neither asset is in a failing state and the last three counts are zero, so the report must
    // leave out both the advice and the line about problems. A container that is merely created
    // must not bring them in.
    EXPECT_EQ(text.find("Suggested Actions:"), std::string::npos);
    EXPECT_EQ(text.find("with problems"), std::string::npos);
}

// The image column is cut at 20 characters, not bytes, and never inside a
// character; colour takes no width, so the coloured rows line up as the
// plain ones do.
TEST(StatusReport, ImageCutAndColumnWidthsCountCharacters) {
    struct Case {
        std::string image;
        std::string shown;  // filled to 20 characters
    };
    // The first image has 18 characters but 21 bytes, so a cut by bytes would shorten it wrongly;
    // counted in characters it gets two spaces of filling. The second keeps 16 plain letters and
    // one accented one before the dots, 17 in all. The third keeps 2 + 12 + 3 characters before
    // its dots.
    const Case cases[] = {
        {"registry/\xc3\xa7\xc3\xa0\xc3\xa9-app:1", "registry/\xc3\xa7\xc3\xa0\xc3\xa9-app:1  "},  // 18 characters
        {"registry/abcdefg\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9:1", "registry/abcdefg\xc3\xa9..."},    // 22 characters
        {"r/\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
         "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac:abcdef",
         "r/\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
         "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac:ab..."},    // 21 characters
        {std::string(20, 'b'), std::string(20, 'b')},
    };
    // Erases from each escape character through the next letter m, which ends a colour sequence.
    // The search resumes at the same position, because the text after the erased part has moved
    // there.
    const auto strip_colour = [](std::string text) {
        for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at))
            text.erase(at, text.find('m', at) - at + 1);
        return text;
    };
    for (const auto& c : cases) {
        st::StatusData data;
        data.summary = {1, 1, 0, 0, 0};
        st::InstanceStatus a;
        // The literal is split before the b because b is a hexadecimal digit and would otherwise
        // be read as part of the escape before it.
        a.species = "w\xc3\xa9" "b";
        a.status = "running";
        a.image = c.image;
        data.assets = {a};
        // The accented species takes the same filling as the three-letter web in the test above,
        // although it is one byte longer.
        const std::string row = "  \xe2\x9c\x93 w\xc3\xa9" "b             running      -            " + c.shown + "\n";
        {
            // The block ends this override before the next one begins, so the two settings of
            // NO_COLOR do not overlap.
            ScopedEnv plain("NO_COLOR", "1");
            const std::string text = st::render_report(data, {});
            EXPECT_NE(text.find(row), std::string::npos) << text;
        }
        ScopedEnv coloured("NO_COLOR", std::nullopt);
        const std::string text = st::render_report(data, {});
        // Confirms that colour was really on; otherwise the stripped comparison below would only
        // repeat the plain one.
        EXPECT_NE(text.find("\x1b["), std::string::npos);
        EXPECT_NE(strip_colour(text).find(row), std::string::npos) << text;
    }
}

TEST(VerifyReadings, NetworksAndHealthcheck) {
    // The reading is two JSON texts with a tab between them, networks first and the health check
    // second. Network names come back sorted, the number among the test words is skipped, and a
    // timeout given as the text "5s" stays unset instead of failing the reading. The interval is
    // in nanoseconds: 30,000,000,000 is 30 seconds.
    auto r = vf::parse_networks_and_healthcheck(
        R"({"zeta":{},"alpha":{}})"
        "\t"
        R"({"Test":["CMD",1,"pg_isready"],"Interval":30000000000,"Timeout":"5s","Retries":3})");
    EXPECT_EQ(r.networks, (std::vector<std::string>{"alpha", "zeta"}));
    // Asserted before the fields are read, because an empty optional must not be dereferenced.
    ASSERT_TRUE(r.healthcheck);
    EXPECT_EQ(r.healthcheck->test, (std::vector<std::string>{"CMD", "pg_isready"}));
    EXPECT_EQ(r.healthcheck->interval, 30'000'000'000);
    EXPECT_FALSE(r.healthcheck->timeout);
    EXPECT_EQ(r.healthcheck->retries, 3);

    // Unreadable input gives empty results and no error: text that is not JSON, a null health
    // check, a list where the networks object belongs, an empty Test list, and a text with no tab
    // at all.
    for (const char* text : {"not json", "{}\tnull", "[]\t{\"Test\":[]}", "{}"}) {
        auto none = vf::parse_networks_and_healthcheck(text);
        EXPECT_TRUE(none.networks.empty()) << text;
        EXPECT_FALSE(none.healthcheck) << text;
    }
}

TEST(VerifyReadings, MountLinesAndPublishedPorts) {
    // A volume is identified by its name and not by its path on the host, while a bind, whose name
    // is empty, is identified by its host path.
    EXPECT_EQ(vf::parse_mount_line("volume|data|/var/lib/docker/volumes/data/_data|/data|true"),
              (vf::InspectMount{"data", "/data"}));
    EXPECT_EQ(vf::parse_mount_line("bind||/host/conf|/conf|false"), (vf::InspectMount{"/host/conf", "/conf"}));
    EXPECT_FALSE(vf::parse_mount_line("volume||/x|/y"));
    EXPECT_FALSE(vf::parse_mount_line("bind|a|b"));

    // Each line gives the container port first and the host address after the arrow. The wanted
    // mapping is written the other way round, host before container, so 8080:80 matches the first
    // line and 80:8080 matches none. The 53/udp line satisfies 5353:53 even though that text names
    // no protocol, and a single port without a colon matches nothing.
    const std::vector<std::string> lines{"80/tcp -> 0.0.0.0:8080", "80/tcp -> [::]:8080", "53/udp -> 127.0.0.1:5353"};
    EXPECT_TRUE(vf::port_published("8080:80", lines));
    EXPECT_TRUE(vf::port_published("5353:53", lines));
    EXPECT_FALSE(vf::port_published("8080:8080", lines));
    EXPECT_FALSE(vf::port_published("80:8080", lines));
    EXPECT_FALSE(vf::port_published("8080", lines));
}

TEST(VerifyReadings, ExpectedNetworksAndEnvironmentKeys) {
    // The expected networks start with the connection's own, then the joined ones without the
    // repeated main and the empty name, then the values of inputs whose key ends in _HOST,
    // provided such a network exists. So db-net and short are added, and gone-net is not.
    kl::manifest::LocalManifest m;
    m.connection.network = "main";
    m.networks.joined = {"proxy", "main", ""};
    m.inputs["DB_HOST"] = kl::records::YamlValue("db-net");
    m.inputs["CACHE_HOST"] = kl::records::YamlValue("gone-net");
    m.inputs["_HOST"] = kl::records::YamlValue("short");
    m.inputs["PORT"] = kl::records::YamlValue(5432);
    m.inputs["EMPTY"] = kl::records::YamlValue("");
    m.inputs["NOTHING"] = kl::records::YamlValue();
    m.inputs["lower"] = kl::records::YamlValue("x");
    // Takes the place of asking the engine: every name but gone-net counts as an existing network.
    auto exists = [](const std::string& n) { return n != "gone-net"; };
    EXPECT_EQ(vf::expected_networks(m, exists), (std::vector<std::string>{"main", "proxy", "db-net", "short"}));
    // Empty and null inputs are left out, and so is the lower-case key. CACHE_HOST stays although
    // its network does not exist, since this list is about variables. The keys are in byte order,
    // which puts the underscore after the capitals.
    EXPECT_EQ(vf::manifest_env_keys(m), (std::vector<std::string>{"CACHE_HOST", "DB_HOST", "PORT", "_HOST"}));
    // The container's own list replaces the joined ones and the hosts.
    m.container.networks = {"main", "side"};
    EXPECT_EQ(vf::expected_networks(m, exists), (std::vector<std::string>{"main", "side"}));
}

TEST(VerifyAll, ADeploymentThatCannotBeVerifiedIsAFailingCheck) {
    TempDir t;
    kl::manifest::LocalManifest m;
    m.instance = {"u1", "web", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
    m.connection.network = "net";
    m.container.name = "web-1";
    m.container.image = "busybox";
    // The instance's directory is made before the manifest is written into it.
    fs::create_directories(t / "manifests/u1");
    kl::manifest::write_manifest(t.path(), "u1", m);
    auto docker = std::make_shared<FakeDocker>();
    docker->with_container("web-1");
    // The container exists, but reading it fails, so the verification breaks off on an error
    // instead of finding a difference.
    docker->fail("read_container", FakeDocker::Fault::error);
    CommandRun run(roots_under(t.path()), kl::output::OutputFormat::json);
    // The fake engine has to be in the context before the command runs.
    run.ctx.docker = docker;
    // The command itself succeeds with status 0 although its one check fails; the failure is told
    // in the data, through compliant and the check's status.
    EXPECT_EQ(run.run(kl::cli::Verify{std::nullopt, true, false, false}), 0);
    auto doc = nlohmann::ordered_json::parse(run.output());
    // The parser used keeps the keys in the order they were printed, so comparing the dump also
    // fixes the order of the fields.
    EXPECT_EQ(doc["data"].dump(),
              R"({"target":"<all>","compliant":false,"checks":[{"name":"web-1: verify","category":"Container",)"
              R"("status":"fail","expected":"verified","actual":"injected failure of read_container","fixable":false}],)"
              R"("summary":{"total":1,"passed":0,"failed":1,"warnings":0,"fixable":0}})");
}

TEST(Restore, HealthcheckArguments) {
    using H = kl::manifest::ManifestHealthcheck;
    using V = std::vector<std::string>;
    struct Case {
        H health;
        V args;
    };
    // After the test words come interval, timeout, start period and retries, with durations in
    // nanoseconds. Part of a second is not lost: 1.5 seconds becomes 2s and a single nanosecond
    // 1s. Zero or unset values give no argument. NONE yields just --no-healthcheck, CMD without
    // words yields an empty command, and an empty list or an unknown first word yields nothing,
    // whatever the other values are.
    const Case cases[] = {
        {H{{"CMD-SHELL", "pg_isready -U app"}, 30'000'000'000, 1'500'000'000, std::nullopt, 3},
         V{"--health-cmd", "pg_isready -U app", "--health-interval", "30s", "--health-timeout", "2s", "--health-retries",
           "3"}},
        {H{{"CMD", "curl", "-f", "localhost"}, 1, 0, 5'000'000'000, 0},
         V{"--health-cmd", "curl -f localhost", "--health-interval", "1s", "--health-start-period", "5s"}},
        {H{{"NONE"}, 30'000'000'000, 1, 1, 3}, V{"--no-healthcheck"}},
        {H{{"CMD"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, V{"--health-cmd", ""}},
        {H{{}, 1, 1, 1, 1}, V{}},
        {H{{"SHELL", "x"}, 1, 1, 1, 1}, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::cli::recovery::healthcheck_run_args(c.health), c.args);
}

TEST(Restore, KeyFilesNeedTheirMetadata) {
    TempDir t;
    // A container without a key directory has no key files, which is an ordinary case and not an
    // error.
    EXPECT_TRUE(kl::cli::recovery::key_file_mounts(t.path(), "missing").empty());
    const auto k = t / "c/key-files";
    write_text(k / "tls.pem", "pem");
    // The partner's name is the full file name plus .meta.json, and it says where the file goes in
    // the container.
    write_text(k / "tls.pem.meta.json", R"({"container_path":"/etc/tls.pem"})");
    write_text(k / "plain.key", "no partner");
    // This file and the next two are passed over without ending the reading: one has no partner,
    // one has a path that is not text, and one has metadata that does not parse.
    write_text(k / "bad.key", "x");
    write_text(k / "bad.key.meta.json", R"({"container_path":42})");
    write_text(k / "broken.key", "x");
    write_text(k / "broken.key.meta.json", "{");
    // Exactly one mount is expected, read-only and in the form host path, container path, ro; the
    // metadata files are not mounted themselves.
    EXPECT_EQ(kl::cli::recovery::key_file_mounts(t.path(), "c"),
              std::vector<std::string>{(k / "tls.pem").string() + ":/etc/tls.pem:ro"});
}

// The saved manifest of instance u1 under `home`: container web-1 of image
// busybox on the network net.
void save_web_manifest(const fs::path& home) {
    kl::manifest::LocalManifest m;
    m.instance = {"u1", "web", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
    m.template_ = {"tpl_web", "1.0"};
    m.connection.network = "net";
    m.container.name = "web-1";
    m.container.image = "busybox";
    // The manifest goes into the instance's own directory, which is made first. Callers pass the
    // same home to the restore and ask for u1.
    fs::create_directories(home / "manifests/u1");
    kl::manifest::write_manifest(home, "u1", m);
}

TEST(Restore, ANetworkMadeMeanwhileDoesNotEndTheRestore) {
    TempDir t;
    save_web_manifest(t.path());
    FakeDocker docker;
    docker.with_image("busybox");
    // Another run creates the network between the look and the create.
    docker.on_call = [&](const std::string& call) {
        // The hook runs while the create is under way, so the fake engine already holds the
        // network when it handles that call. The restore has to take this as success and carry on.
        if (call == "create_network net") docker.with_network("net");
    };
    std::string lines;
    // The host gathers what the restore works with: the home holding the manifest, the engine, an
    // assets directory, a function that receives the progress text, and a zero delay. That
    // function appends to a local string, which is therefore declared before it.
    kl::cli::recovery::RestoreHost host{t.path(), docker, t / "assets", [&](std::string_view s) { lines += s; },
                                        std::chrono::milliseconds(0)};
    auto restored = kl::cli::recovery::restore_from_manifest(host, "u1");
    EXPECT_EQ(restored.name, "web-1");
    // Shows that the restore did find the network missing and tried to create it; otherwise the
    // test would pass without reaching the case it is about.
    EXPECT_NE(lines.find("→ Creating network 'net'...\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Deployment complete!"), std::string::npos) << lines;
    EXPECT_EQ(docker.containers().at("web-1").status, "running");
}

// A step of the new container's making that Docker does not answer in time
// ends the restore in the step's own words over "Timeout error", as the
// runtime's limit words it, still telling it was no answer; the new
// container does not stay behind.
TEST(Restore, AStepDockerDoesNotAnswerInTimeReadsInTheRestoresWords) {
    // The call is matched as a prefix, so create_container fits however its arguments read, and
    // the failure is the complete text of the error chain.
    struct Case {
        const char* call;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"create_container", "Failed to create container: Timeout error"},
        {"start_container web-1", "docker start web-1: Timeout error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        TempDir t;
        save_web_manifest(t.path());
        FakeDocker docker;
        // Image and network are both in place, so the step that fails is the making or the
        // starting of the container.
        docker.with_image("busybox").with_network("net");
        // What the runtime throws for a call that runs out of its limit.
        docker.on_call = [&](const std::string& call) {
            // Position 0 limits the search to the start of the call's text, so other calls go
            // through untouched.
            if (call.rfind(c.call, 0) == 0)
                throw kl::Error::with_payload("Timeout error", kl::docker::NoAnswer{}).context("docker step failed");
        };
        kl::cli::recovery::RestoreHost host{t.path(), docker, t / "assets", [](std::string_view) {},
                                            std::chrono::milliseconds(0)};
        try {
            kl::cli::recovery::restore_from_manifest(host, "u1");
            // Reached only if nothing was thrown, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "restored";
        } catch (const kl::Error& e) {
            // The runtime's own "docker step failed" must not appear: the restore's words replace
            // it, while the payload that marks a missing answer is still found on the error.
            EXPECT_EQ(kl::chain_text(e), c.failure);
            EXPECT_TRUE(kl::docker::is_no_answer(e));
        }
        docker.on_call = nullptr;
        // When the start fails, the container has already been created, so the restore must have
        // removed it again; when the create fails, there must be none to begin with.
        EXPECT_FALSE(docker.containers().count("web-1"));
    }
}

// A stand-in for the program: what it prints depends on its first argument.
class SelfTest : public ::testing::Test {
protected:
    TempDir t;
    // Writes a small shell script and returns its path. With ten it prints ten lines and one on
    // stderr and succeeds; with fail it prints one line and six on stderr and ends with status 1.
    std::string stub() {
        write_text(t / "stub",
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  ten) for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; done; echo quiet >&2 ;;\n"
                   "  fail) echo out; for i in 1 2 3 4 5 6; do echo \"err $i\" >&2; done; exit 1 ;;\n"
                   "esac\n");
        // A freshly written file is not executable, and without this the script could not be
        // started.
        fs::permissions(t / "stub", fs::perms::owner_all);
        return (t / "stub").string();
    }
    // Each entry is a display name and the arguments passed to the program. The extra x is ignored
    // by the script, but it shows how several arguments are reported.
    const std::vector<kl::cli::debug::SelfTest> tests{{"ten", {"ten", "x"}}, {"fail", {"fail"}}};
    std::string run(const std::string& binary, bool json) {
        std::string out;
        // The right-hand side is evaluated first, so text passed to the callback is appended
        // during the run and the returned text follows it. Both modes are thus checked on
        // everything that was put out.
        out += kl::cli::debug::run_self_tests(binary, tests, json, [&](std::string_view s) { out += s; });
        return out;
    }
};

TEST_F(SelfTest, HumanLinesShowEightOutputLinesAndFourErrorLines) {
    ScopedEnv colour("NO_COLOR", "1");
    auto bin = stub();
    auto out = run(bin, false);
    // The duration differs from run to run, so the line is matched in two parts, before and after
    // the number, the second searched from where the first was found.
    auto at = out.find("  ✓ ten (");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("ms, exit=Some(0))\n    line 1\n", at), std::string::npos) << out;
    // Ten lines of output leave eight shown and two counted in the note.
    EXPECT_NE(out.find("    line 8\n    ... (2 more lines)\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("line 9"), std::string::npos);
    EXPECT_EQ(out.find("quiet"), std::string::npos);  // a successful run's stderr stays in the JSON
    EXPECT_NE(out.find("▸ " + bin + " fail\n  ✗ fail ("), std::string::npos) << out;
    // Of six error lines four are shown, and here a blank line follows directly, without a note on
    // the rest.
    EXPECT_NE(out.find("ms, exit=Some(1))\n    out\n    stderr: err 1\n    stderr: err 2\n    stderr: err 3\n"
                       "    stderr: err 4\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("err 5"), std::string::npos);
    EXPECT_NE(out.find("  2 tests run, 1 ok, 1 fail\n  Use --json para output completo em JSON\n"), std::string::npos);

    // A program that cannot be started does not end the run: both tests are still gone through and
    // counted as failed.
    auto spawn = run((t / "absent").string(), false);
    EXPECT_NE(spawn.find("  ✗ ten (spawn error)\n    error: "), std::string::npos) << spawn;
    EXPECT_NE(spawn.find("  2 tests run, 0 ok, 2 fail\n"), std::string::npos);
}

TEST_F(SelfTest, JsonReportKeysAndRecords) {
    auto bin = stub();
    // The whole output has to parse as one JSON document, so no progress text may be mixed in. The
    // ordered type keeps the keys as printed, which lets the test check their order.
    auto report = nlohmann::ordered_json::parse(run(bin, true));
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"binary", "finished_at", "started_at", "tests", "tool", "version"}));
    EXPECT_EQ(report["binary"], bin);
    // The time carries a numeric UTC offset and not the letter Z.
    EXPECT_NE(report["started_at"].get<std::string>().find("+00:00"), std::string::npos);
    const auto& ten = report["tests"][0];
    keys.clear();
    for (const auto& [k, v] : ten.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"argv", "command", "duration_ms", "exit_code", "name", "status", "stderr",
                                              "stdout"}));
    EXPECT_EQ(ten["command"], bin + " ten x");
    EXPECT_EQ(ten["argv"].dump(), R"(["ten","x"])");
    EXPECT_EQ(ten["status"], "ok");
    EXPECT_EQ(ten["stderr"], "quiet\n");
    // Three outcomes are told apart: ok, error for a program that ran and returned non-zero, and
    // spawn_error for one that never started. The last has a null exit code and its reason under
    // stderr.
    EXPECT_EQ(report["tests"][1]["status"], "error");
    EXPECT_EQ(report["tests"][1]["exit_code"], 1);

    auto spawn = nlohmann::ordered_json::parse(run((t / "absent").string(), true));
    EXPECT_EQ(spawn["tests"][0]["status"], "spawn_error");
    EXPECT_TRUE(spawn["tests"][0]["exit_code"].is_null());
    EXPECT_EQ(spawn["tests"][0]["stdout"], "");
    EXPECT_NE(spawn["tests"][0]["stderr"], "");
}

TEST(ActionsList, ManualActionsOfTheTargetsTemplate) {
    ScopedEnv path("PATH", "/nonexistent");  // no docker: the target stands for its species
    ScopedEnv colour("NO_COLOR", "1");
    TempDir t;
    // The templates directory is set explicitly, so the local source reads the template written
    // below.
    write_text(t / "config.yaml", "api_url: http://127.0.0.1:1\napi_key: k\ntemplates_dir: " + (t / "tpl").string() + "\n");
    // Three actions, of which backup belongs to pre_deploy and not to manual, so the listing must
    // leave it out and keep the other two in file order.
    write_text(t / "tpl/shop.yml",
               "template: {id: tpl_shop, version: '1'}\n"
               "taxonomy: {kingdom: app, family: web, species: shop, specimen: x}\n"
               "defaults: {image: busybox}\n"
               "actions:\n"
               "  - {slug: purge, name: Purge, description: Empties the cache, type: exec, command: [rm, -rf, /c],\n"
               "     dangerous: true, lifecycle: [manual]}\n"
               "  - {slug: backup, kind: docker_op, operation: backup_volume, volume: data, lifecycle: [pre_deploy]}\n"
               "  - {slug: ping, description: Asks, type: exec, command: [true], lifecycle: [manual]}\n");
    const kl::cli::actions::List args{"shop", kl::cli::TemplateSource::local};
    CommandRun json(roots_under(t.path()), kl::output::OutputFormat::json);
    EXPECT_EQ(json.run(kl::cli::Actions{args}), 0);
    auto data = nlohmann::ordered_json::parse(json.output())["data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"actions", "species", "target"}));
    // Asserted, since the two lines after it index into the list.
    ASSERT_EQ(data["actions"].size(), 2u);
    EXPECT_EQ(data["actions"][0]["slug"], "purge");
    EXPECT_EQ(data["actions"][1]["slug"], "ping");

    CommandRun human(roots_under(t.path()));
    EXPECT_EQ(human.run(kl::cli::Actions{args}), 0);
    // The row shows the slug and the description, not the separate name Purge, and the mark in
    // brackets appears only for the action flagged as dangerous.
    EXPECT_EQ(human.output(), "2 actions for shop (shop):\n  purge — Empties the cache [dangerous]\n  ping — Asks\n");

    CommandRun none(roots_under(t.path()));
    // A target with no template of its species gives an empty list and still prints the heading.
    none.run(kl::cli::Actions{kl::cli::actions::List{"other", kl::cli::TemplateSource::local}});
    EXPECT_EQ(none.output(), "0 actions for other (other):\n");
}

// The template's descriptions are shown escaped through the built binary,
// ordinary text as it is.
TEST(ActionsList, TheTemplatesTextsAreShownEscaped) {
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_text(t / "config.yaml",
                   "api_url: http://127.0.0.1:1\napi_key: k\ntemplates_dir: " + (t / "tpl").string() + "\n");
        // The description is written as a quoted YAML string, so the special characters in a case
        // reach the program as part of the value instead of breaking the template.
        write_text(t / "tpl/shop.yml",
                   "template: {id: tpl_shop, version: '1'}\n"
                   "taxonomy: {kingdom: app, family: web, species: shop, specimen: x}\n"
                   "defaults: {image: busybox}\n"
                   "actions:\n"
                   "  - {slug: purge, description: " + yaml_double_quoted("Empties " + c.text) +
                       ", type: exec, command: [rm], lifecycle: [manual]}\n");
        // No engine: the target stands for its species.
        auto r = run_kestrolane({"actions", "list", "--target", "shop", "--source", "local"},
                                {{"KESTROLANE_HOME", t.path().string()},
                                 {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()},
                                 {"PATH", (t / "empty-path").string()}});
        // Checked first and with stderr attached, because a run that failed would make the output
        // comparison say little.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The comparison covers the complete output, so nothing may be printed beside the escaped
        // form.
        EXPECT_EQ(r.out, "1 actions for shop (shop):\n  purge — Empties " + c.shown + "\n");
    }
}

TEST(ActionsList, UnresolvableTargetPrintsTheFailureEnvelopeThenFails) {
    ScopedEnv path("PATH", "/nonexistent");
    TempDir t;
    // The remote source needs the API, and the configured address is a local port where no service
    // is expected, so the lookup fails without leaving the machine.
    write_text(t / "config.yaml", "api_url: http://127.0.0.1:1\napi_key: k\n");
    CommandRun run(roots_under(t.path()), kl::output::OutputFormat::json);
    // Captures the text of the error that leaves the command, while what was printed before it
    // stays in the run's output.
    auto error = error_message([&] { run.run(kl::cli::Actions{kl::cli::actions::List{"shop", kl::cli::TemplateSource::remote}}); });
    // This marker stands for a call that threw nothing, so the check makes sure the command really
    // failed.
    EXPECT_NE(error, "<no error>");
    auto doc = nlohmann::ordered_json::parse(run.output());
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["command"], "actions");
    EXPECT_EQ(doc["error"]["code"], "E4005");
    // The envelope carries the same error text as the exception, behind a prefix that names the
    // target, so a reader of the JSON learns the cause too.
    EXPECT_EQ(doc["error"]["message"], "Failed to resolve actions for 'shop': " + error);
}

}  // namespace
}  // namespace kl::test
