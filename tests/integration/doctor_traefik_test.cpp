// doctor-traefik through the built binary: the report of a fixture
// directory, the text form, the filter, the errors, certificate expiry from
// an ACME store under /opt, and discovery of a stand-in proxy container in
// the private engine. Each run gets its own mount namespace with an empty
// tmpfs over /opt, so the host's /opt never decides an outcome.
//
// Every suite here is named DoctorTraefik*: ctest runs them under the
// "traefik" resource lock, since a second proxy-like container in the
// engine would change what discovery finds.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;

// Three report tests scan this directory, and their expected JSON, text and check lists are pinned
// to its contents. A change to a fixture file means changing doctor/report.json and the literals
// below with it.
const fs::path fixture_dir = kl::test::fixtures_dir() / "doctor/dynamic";

// Runs the binary with /opt replaced by a copy of `opt` (or an empty tmpfs),
// with `env` added to its environment.
kl::ProcessResult run_doctor(const std::vector<std::string>& args, const std::optional<fs::path>& opt = std::nullopt,
                             const std::map<std::string, std::string>& env = {}) {
    kl::ProcessSpec spec;
    // The "sh" after the script becomes $0, so $1 is the directory to copy, or an empty string,
    // and after the shift "$@" is the binary with its arguments. A failed mount or copy breaks the
    // && chain before the binary starts, and exec makes the binary's exit status the one the tests
    // see. The mount hides what the host has under /opt, so neither the binary nor `opt` may live
    // there. Mounting needs the privilege to do so.
    spec.argv = {"unshare", "-m", "sh", "-c",
                 "mount -t tmpfs tmpfs /opt && if [ -n \"$1\" ]; then cp -a \"$1\"/. /opt/; fi && shift && exec \"$@\"",
                 "sh", opt ? opt->string() : "", kl::test::kestrolane_binary(), "doctor-traefik"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    // Set after `env` is copied in, so a caller cannot turn colour back on; the text tests compare
    // output exactly.
    spec.env["NO_COLOR"] = "1";
    spec.timeout = std::chrono::seconds(60);
    kl::ProcessResult r = kl::run_process(spec);
    // Several tests compare standard error whole, so the warning that belongs to the test setup is
    // taken out first.
    r.err = kl::test::without_test_waits_warning(std::move(r.err));
    return r;
}

// Takes the report by value, so the caller's copy keeps its timings. The total and each check's
// own duration become 0, which is also what the expected file has to hold.
nlohmann::json without_durations(nlohmann::json report) {
    report["duration_ms"] = 0;
    for (auto& check : report["checks"]) check["duration_ms"] = 0;
    return report;
}

// Replaces each run time, so that "v1 (12 ms)" reads "v1 (N ms)" and the remaining text can be
// compared exactly.
std::string without_timing(std::string text) {
    RE2::GlobalReplace(&text, R"(\(\d+ ms\))", "(N ms)");
    return text;
}

// The whole of standard error when neither discovery nor the fallback gives a directory; tests on
// both sides of the discovery fixture compare against it.
const std::string no_dir_error =
    "Error: No Traefik dynamic dir found.\nTried: discovery via Docker + /opt/traefik/dynamic fallback.\n"
    "Pass --dynamic-dir <path> to override.\n";

TEST(DoctorTraefikReport, JsonOfAFixtureDirectory) {
    auto r = run_doctor({"--json", "--dynamic-dir", fixture_dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << "the report and one line break, nothing else";
    nlohmann::json expected = nlohmann::json::parse(*kl::read_file_if_exists(kl::test::fixtures_dir() / "doctor/report.json"));
    EXPECT_EQ(without_durations(nlohmann::json::parse(r.out)), expected);
    // The output opens with "{" and a line break at index 1, so the search from index 2 finds the
    // end of the first member's line. Both positions agree only if duration_ms is the second
    // member and is indented by two spaces; the checks' own durations sit deeper and do not match
    // the pattern.
    EXPECT_EQ(r.out.find("\n  \"duration_ms\": "), r.out.find('\n', 2)) << "two-space pretty form";
}

TEST(DoctorTraefikReport, TextForm) {
    // The output is compared whole, so the three skipped checks must leave no line in it.
    auto r = run_doctor({"--dynamic-dir", fixture_dir.string(), "--skip", "EW-LOGS,EW-DNS,EW-NETWORK"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A check's label shows its gravest finding, while the summary counts findings: one under
    // EW-API, one under EW-DUPL, three under EW-DANGLING and one under EW-ORPHANS make 6, which is
    // 2 + 3 + 1. One of the three under the CRITICAL label therefore counts as a warning.
    EXPECT_EQ(without_timing(r.out),
              "\nTraefik Doctor\n"
              "  dynamic_dir: " + fixture_dir.string() + "\n"
              "  schema: edgewarden/doctor/v1 (N ms)\n\n"
              "  [ℹ INFO] EW-API\n"
              "    - EW-API-000 no TraefikApi provided to doctor\n"
              "      → Pass api: Some(...) when constructing DoctorCtx\n"
              "  [✓ OK] EW-DYNDIR\n"
              "  [✓ OK] EW-YAML\n"
              "  [⚠ WARNING] EW-DUPL\n"
              "    - EW-DUPL-001 domain 'app.test' shared by: web, api\n"
              "      → Consolidate routers or use distinct hosts\n"
              "  [✗ CRITICAL] EW-DANGLING\n"
              "    - EW-DANGLING-002 router 'web' references missing middleware 'auth'\n"
              "      → Create or fix 'auth'\n"
              "    - EW-DANGLING-001 router 'api' references missing service 'api@docker'\n"
              "      → Create or fix 'api@docker'\n"
              "    - EW-DANGLING-003 service 'blue-green' references missing weighted_child 'green'\n"
              "      → Create or fix 'green'\n"
              "  [⚠ WARNING] EW-ORPHANS\n"
              "    - EW-ORPHANS-001 service 'blue-green' is defined but unreachable from any router (stale blue-green "
              "leaf? its healthCheck still probes a possibly-dead backend)\n"
              "      → Remove 'blue-green' from the dynamic file (deploys >= v2.50 prune these automatically after "
              "promote)\n"
              "  [✓ OK] EW-ENTRYPOINT\n"
              "  [✓ OK] EW-PROVIDER\n"
              "  [✓ OK] EW-LOADED\n"
              "  [✓ OK] EW-TLS\n\n"
              "  summary: 2 critical, 3 warning, 1 info\n");
    EXPECT_EQ(r.err, "");
}

TEST(DoctorTraefikReport, OnlyAndSkipCompareWholeIds) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> checks;
    };
    // The first case names EW-DUPL first yet expects EW-YAML first: the report keeps its own
    // order, not the option's. In the second, --skip wins over --only. In the third, neither a
    // lower-case id nor a finding's code selects a check, and the run still succeeds with an empty
    // list.
    const Case cases[] = {
        {{"--only", "EW-DUPL,EW-YAML"}, {"EW-YAML", "EW-DUPL"}},
        {{"--only", "EW-DUPL,EW-YAML", "--skip", "EW-DUPL"}, {"EW-YAML"}},
        {{"--only", "ew-dupl,EW-DUPL-001"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", "--dynamic-dir", fixture_dir.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_doctor(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        nlohmann::json report = nlohmann::json::parse(r.out);
        std::vector<std::string> ids;
        for (const auto& check : report["checks"]) ids.push_back(check["check"]);
        EXPECT_EQ(ids, c.checks) << c.args[1];
    }
}

TEST(DoctorTraefikReport, TextEscapesControlCharactersTheJsonKeeps) {
    TempDir dir;
    // Two routers share a host that carries a terminal escape sequence.
    write_text(dir / "a.yml", "http:\n  routers:\n    a: {rule: \"Host(`x\\e[2Jy`)\", service: s}\n"
                              "    b: {rule: \"Host(`x\\e[2Jy`)\", service: s}\n"
                              "  services:\n    s: {loadBalancer: {servers: []}}\n");
    auto text = run_doctor({"--dynamic-dir", dir.path().string(), "--only", "EW-DUPL"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("\n    - EW-DUPL-001 domain 'x\\u{1b}[2Jy' shared by: a, b\n"), std::string::npos)
        << text.out;
    // Holds for the whole output, which is why colour has to be off: the program's own colour
    // codes would contain the same byte.
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    auto json = run_doctor({"--json", "--dynamic-dir", dir.path().string(), "--only", "EW-DUPL"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Parsing undoes JSON's escaping, so the message compared here holds the raw byte again.
    EXPECT_EQ(nlohmann::json::parse(json.out)["checks"][0]["findings"][0]["message"],
              "domain 'x\x1b[2Jy' shared by: a, b");
}

TEST(DoctorTraefikErrors, NoDynamicDirectory) {
    TempDir dir;
    // In order: the option's default, which lies under the emptied /opt; an empty value, which
    // asks for discovery; a path that does not exist; and JSON output, where the error is still
    // plain text on standard error and standard output stays empty.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--dynamic-dir", ""}, {"--dynamic-dir", (dir / "missing").string()}, {"--json"}}) {
        auto r = run_doctor(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, no_dir_error);
        EXPECT_EQ(r.out, "");
    }
}

TEST(DoctorTraefikErrors, ScanAndSnapshotFailuresNameTheirCause) {
    TempDir dir;
    // A valid neighbour, so the error has to pick out b.yml as the file at fault.
    write_text(dir / "a.yml", "http: {}\n");
    // Two matchers with no operator between them: the parser stops after Host(`a`) and reports the
    // rest. The rule is on the fourth line, and six spaces plus "rule: " take 12 columns, so its
    // value starts at column 13.
    write_text(dir / "b.yml", "http:\n  routers:\n    web:\n      rule: Host(`a`) Path(`/b`)\n      service: s\n");
    auto r = run_doctor({"--dynamic-dir", dir.path().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Two nested causes are numbered 0 and 1; the scan failures further down have one cause,
    // printed without a number.
    EXPECT_EQ(r.err, "Error: failed to build typed config index\n\nCaused by:\n    0: loading " + (dir / "b.yml").string() +
                         "\n    1: yaml: http.routers.web.rule: rule parse: trailing input: Path(`/b`) at line 4 column 13\n");

    // A left-over no-break or ideographic space is shown by its code point.
    write_text(dir / "b.yml", "http:\n  routers:\n    web:\n      rule: \"Host(`a`) \\u00a0Path(`/b`)\\u3000x\"\n"
                              "      service: s\n");
    // The ordinary space after Host(`a`) is skipped, but the no-break space is not, so the
    // left-over text begins with it. Column 13 is now the opening quote.
    r = run_doctor({"--dynamic-dir", dir.path().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: failed to build typed config index\n\nCaused by:\n    0: loading " + (dir / "b.yml").string() +
                         "\n    1: yaml: http.routers.web.rule: rule parse: trailing input: \\u{a0}Path(`/b`)\\u{3000}x"
                         " at line 4 column 13\n");

    // The byte 0xff occurs nowhere in valid UTF-8. The run ends while scanning, before any rule is
    // parsed, hence the different first line of the error.
    write_text(dir / "b.yml", std::string("\xff"));
    r = run_doctor({"--dynamic-dir", dir.path().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: failed to scan traefik dynamic dir: " + dir.path().string() + "\n\nCaused by:\n    reading " +
                         (dir / "b.yml").string() + ": stream did not contain valid UTF-8\n");

    // A file the proxy's side could fill without end is refused at its
    // bound before it is held; a read that fails is that failure, never an
    // empty file.
    const struct {
        const char* what;
        // Creates the file at the given path, where nothing exists when it is called.
        std::function<void(const fs::path&)> make;
        // The end of the error line, after the file's path and a colon.
        std::string cause;
    } unreadable[] = {
        {"past the bound",
         [](const fs::path& p) {
             write_text(p, "http: {}\n");
             // 64 << 20 is 67,108,864 bytes, and one more puts the file just past the bound.
             // Growing it this way fills the rest with zero bytes without writing them out here.
             fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
         },
         "larger than the 64 MiB allowed for this file"},
        {"a read that fails", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
         "Input/output error (os error 5)"},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.what);
        // Creating a symlink fails if the path exists, so the previous file goes first. Removing a
        // symlink removes the link, not its target.
        fs::remove(dir / "b.yml");
        c.make(dir / "b.yml");
        r = run_doctor({"--dynamic-dir", dir.path().string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: failed to scan traefik dynamic dir: " + dir.path().string() +
                             "\n\nCaused by:\n    reading " + (dir / "b.yml").string() + ": " + c.cause + "\n");
    }
}

TEST(DoctorTraefikReport, CertificatesOfTheAcmeStoreAgainstTheClock) {
    TempDir opt;
    // Gives the option's default directory something to scan, so the run below needs no
    // --dynamic-dir.
    write_text(opt / "traefik/dynamic/app.yml", "http:\n  routers:\n    web: {rule: Host(`a.test`), service: s}\n"
                                               "  services:\n    s: {loadBalancer: {servers: []}}\n");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The dates are seconds since the epoch, relative to now. The soon.test date has an hour to
    // spare beyond ten days: time passes before the binary reads the clock, and exactly ten days
    // would by then have dropped to nine whole days. The far.test certificate, 90 days away, must
    // give no finding.
    write_text(opt / "traefik/acme.json",
               "{\"le\": {\"Account\": {}, \"Certificates\": ["
               "{\"domain\": {\"main\": \"old.test\"}, \"expirationDate\": " + std::to_string(now - 60) + "},"
               "{\"domain\": {\"main\": \"soon.test\"}, \"expirationDate\": " + std::to_string(now + 10 * 86400 + 3600) + "},"
               "{\"domain\": {\"main\": \"far.test\"}, \"expirationDate\": " + std::to_string(now + 90 * 86400) + "}]}}");
    auto r = run_doctor({"--json", "--only", "EW-TLS"}, opt.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json report = nlohmann::json::parse(r.out);
    const auto& findings = report["checks"][0]["findings"];
    // An assertion that stops the test, because the lines below index both findings.
    ASSERT_EQ(findings.size(), 2u) << r.out;
    EXPECT_EQ(findings[0]["code"], "EW-TLS-003");
    EXPECT_EQ(findings[0]["message"], "ACME cert for 'old.test' (le) expired");
    EXPECT_EQ(findings[1]["code"], "EW-TLS-002");
    EXPECT_EQ(findings[1]["message"], "ACME cert for 'soon.test' (le) expires in 10d");
    EXPECT_EQ(findings[1]["subject"], (nlohmann::json{{"kind", "domain"}, {"name", "soon.test"}}));
    // The expired certificate is the critical one; the one about to expire must not be counted
    // with it.
    EXPECT_EQ(report["summary"]["critical"], 1);
}

// Discovery on each back-end: the Engine API as the program finds it, or the
// docker command line (a program reaching the private engine, with no socket
// where the program looks for one).
class DoctorTraefikDiscovery : public ::testing::TestWithParam<kl::docker::Backend> {
protected:
    // For the Engine API backend_env stays empty. For the command line it names a docker program
    // and points DOCKER_HOST at a socket path in `bin` that the fixture never creates, so the
    // answers have to come through that program.
    void SetUp() override {
        docker_host();
        if (GetParam() == kl::docker::Backend::command_line) {
            backend_env["KESTROLANE_DOCKER_BIN"] = engine_docker(bin.path()).string();
            backend_env["DOCKER_HOST"] = "unix://" + (bin / "no-engine.sock").string();
        }
    }

    // A busybox stand-in serving HTTP, optionally labelled as the proxy
    // instance, with `dir` bound to the dynamic-configuration mount.
    std::string start(const std::string& name, bool labelled, const fs::path& dir,
                      const std::string& destination = "/etc/traefik/dynamic") {
        std::vector<std::string> args = {"run", "-d", "--name", name, "-v", dir.string() + ":" + destination};
        // Without the label, the container's name is what is left for discovery to recognise it
        // by.
        if (labelled) args.insert(args.end(), {"--label", "kl_instance=traefik"});
        // docker run stops reading options at the image name, so the image and its command must be
        // appended last.
        args.insert(args.end(), {test_image(), "httpd", "-f", "-p", "8080"});
        auto r = docker_cmd(args);
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a failure the test goes on and its later checks fail too.
        EXPECT_TRUE(r.success()) << r.err;
        return name;
    }
    // Tests of this fixture should start the binary through here or run_text: calling run_doctor
    // directly would leave out backend_env, and the command-line variant would no longer be
    // exercised.
    kl::ProcessResult run(const std::vector<std::string>& args, const std::optional<fs::path>& opt = std::nullopt) {
        return run_doctor(args, opt, backend_env);
    }
    std::string run_text(const std::vector<std::string>& args, const std::optional<fs::path>& opt = std::nullopt) {
        auto r = run(args, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    // The engine-wide name "traefik", free before the test and after it.
    struct TraefikNameFree {
        // The result is ignored, as there may be no such container. One left over from an earlier
        // run would make the next `run --name traefik` fail with a name conflict.
        TraefikNameFree() { docker_cmd({"rm", "-f", "traefik"}); }
        // Runs as well when an ASSERT leaves the test early.
        ~TraefikNameFree() { docker_cmd({"rm", "-f", "traefik"}); }
    };

    TempDir bin;
    std::map<std::string, std::string> backend_env;
    EngineLitter litter;
};

TEST_P(DoctorTraefikDiscovery, LabelledContainerAndItsMount) {
    TempDir dyn, other;
    write_text(dyn / "a.yml", "http: {}\n");
    std::string proxy = start(litter.container("kl-proxy"), true, dyn.path());
    // The empty value is what asks for discovery. /opt is empty in this run, so the directory can
    // come only from the container's mount.
    std::string text = run_text({"--dynamic-dir", ""});
    // The directory reported is the host side of the bind, not /etc/traefik/dynamic, which is the
    // path inside the container.
    EXPECT_NE(text.find("\n  container: " + proxy + "\n  dynamic_dir: " + dyn.path().string() + "\n"), std::string::npos)
        << text;
    // The option's default is an explicit directory: the mount is not used.
    auto r = run({});
    EXPECT_EQ(r.err, no_dir_error);
    // A second labelled container makes discovery ambiguous: no container line.
    start(litter.container("kl-proxy2"), true, other.path());
    // With discovery ambiguous, the fallback needs a directory to find; without one the run would
    // end in no_dir_error.
    TempDir opt;
    write_text(opt / "traefik/dynamic/a.yml", "http: {}\n");
    text = run_text({"--dynamic-dir", ""}, opt.path());
    EXPECT_EQ(text.find("container:"), std::string::npos) << text;
    EXPECT_NE(text.find("  dynamic_dir: /opt/traefik/dynamic\n"), std::string::npos) << text;
}

TEST_P(DoctorTraefikDiscovery, ContainerNamedTraefikWithoutTheDynamicMount) {
    TempDir dyn;
    write_text(dyn / "a.yml", "http: {}\n");
    TraefikNameFree name_free;
    // Found by its name alone. Its mount goes to another path in the container, so although `dyn`
    // holds a configuration file it must not be taken as the dynamic directory.
    start("traefik", false, dyn.path(), "/etc/traefik/conf");
    TempDir opt;
    write_text(opt / "traefik/dynamic/a.yml", "http: {}\n");
    std::string text = run_text({"--dynamic-dir", ""}, opt.path());
    // Unlike the ambiguous case, the container is still reported, while the directory comes from
    // the fallback.
    EXPECT_NE(text.find("\n  container: traefik\n  dynamic_dir: /opt/traefik/dynamic\n"), std::string::npos) << text;
}

// docker ps shows a container by its own name, whatever names links to it
// add; that name is the one inspected, and its mounts give the directories.
TEST_P(DoctorTraefikDiscovery, ContainerNamedTraefikThatALinkAlsoNames) {
    TempDir dyn, conf;
    write_text(dyn / "a.yml", "http: {}\n");
    write_text(conf / "traefik.yml", "entryPoints: {}\n");
    TraefikNameFree name_free;
    // Started directly because start() takes a single mount. The second bind is a single file, the
    // proxy's main configuration.
    auto r = docker_cmd({"run", "-d", "--name", "traefik", "-v", dyn.path().string() + ":/etc/traefik/dynamic", "-v",
                         (conf / "traefik.yml").string() + ":/etc/traefik/traefik.yml", test_image(), "httpd", "-f",
                         "-p", "8080"});
    ASSERT_TRUE(r.success()) << r.err;
    const std::string linker = litter.container("kl-linker");
    // The link gives the first container a further name in the engine, of the form
    // /<linker>/proxy, beside /traefik. A lookup that took whichever name is listed first could
    // pick the wrong one.
    r = docker_cmd({"run", "-d", "--name", linker, "--link", "traefik:proxy", test_image(), "httpd", "-f", "-p", "8080"});
    ASSERT_TRUE(r.success()) << r.err;
    // /opt is empty here too, so a lookup that missed the container would fail the run and not
    // fall back quietly.
    std::string text = run_text({"--dynamic-dir", ""});
    EXPECT_NE(text.find("\n  container: traefik\n  dynamic_dir: " + dyn.path().string() + "\n"), std::string::npos)
        << text;
}

// Each discovery test runs once per back-end, and the name returned below ends the test's name, as
// in LabelledContainerAndItsMount/EngineApi. GoogleTest accepts letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(BothBackends, DoctorTraefikDiscovery,
                         ::testing::Values(kl::docker::Backend::engine_api, kl::docker::Backend::command_line),
                         [](const auto& info) {
                             return info.param == kl::docker::Backend::engine_api ? std::string("EngineApi")
                                                                                  : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
