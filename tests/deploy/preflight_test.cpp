// The preflight's host checks against a scripted docker, the parsing of the
// host's listings, the report, the abort text, and the datadir guard's
// decisions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/error.hpp"
#include "deploy/preflight/datadir_guard.hpp"
#include "deploy/preflight/preflight.hpp"
#include "support/fake_docker.hpp"

namespace {

using namespace kl::deploy;
using kl::adopt::MountKind;
using testing::ElementsAre;
using Args = std::vector<std::string>;
using FakeDockerContainer = kl::test::FakeDocker::Container;

// Stands for a docker command that did start and then ended with this status. A command that
// cannot even start is another case: `cannot_start` makes the runner throw instead of returning a
// result.
kl::ProcessResult ran(std::string out, int status = 0, std::string err = "") {
    kl::ProcessResult r;
    r.exit_code = status;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

// A host as docker describes it; every command is recorded. A command with
// no scripted answer fails the test.
struct Host {
    // One row per container: the name, a tab, then the port mappings separated by commas, as the
    // port check reads them.
    std::string ports_listing;                     // docker ps -a --format names\tports
    std::string names_listing;                     // docker ps -a --format names
    // The default is an empty JSON array, which describes no container. A test that puts names in
    // `names_listing` has to describe those containers here as well.
    std::string inspect_output = "[]";
    std::string networks = "bridge\nhost\nnone\n";
    std::vector<std::string> images;                // present on the host, as the runtime sees it
    std::map<std::string, kl::ProcessResult> pulls;  // by image; absent: the pull succeeds
    // The first two words do not tell the two `docker ps -a` listings apart, so an entry for `ps
    // -a` replaces both the names listing and the ports listing. An entry here wins over the
    // scripted answers above.
    std::map<std::string, kl::ProcessResult> overrides;  // by the command's first two words
    // When set, every command throws after it has been recorded, as if the docker executable could
    // not be run.
    bool cannot_start = false;
    // Holds the commands in the order they were asked, including those that then fail. Tests clear
    // it between two runs on one host when they compare just the later run.
    std::vector<Args> calls;
    // A runtime that speaks the command line: every host question and every
    // pull goes to the scripted docker above.
    kl::test::FakeDocker runtime = command_line_runtime();

    // Static, because it builds the initial value of the member `runtime` and needs nothing else
    // of the host.
    static kl::test::FakeDocker command_line_runtime() {
        kl::test::FakeDocker r;
        r.with_backend(kl::docker::Backend::command_line);
        return r;
    }
    // The runtime, its host listings and pulls read through the scripted
    // docker as the command line reads them.
    kl::test::FakeDocker& cli() {
        // The scripted docker is attached here and not on construction, since the runner keeps a
        // pointer to this host. After this call the host must stay where it is for as long as the
        // runtime is used.
        runtime.with_host_listings(command());
        return runtime;
    }

    // Answers by the exact argument list where the command is fixed, so a change to a flag or a
    // format string in the checked code shows up as an unexpected command.
    kl::docker::cli::DockerRunner command() {
        return [this](const Args& args) -> kl::ProcessResult {
            // Recorded before anything can throw or return, so that the tests can also count the
            // commands that failed.
            calls.push_back(args);
            if (cannot_start) throw kl::Error("No such file or directory");
            // Reads two words without looking at the length, so every command that reaches the
            // runner needs at least two.
            if (auto it = overrides.find(args[0] + " " + args[1]); it != overrides.end()) return it->second;
            if (args == Args{"ps", "-a", "--format", "{{.Names}}\t{{.Ports}}"}) return ran(ports_listing);
            if (args == Args{"ps", "-a", "--format", "{{.Names}}"}) return ran(names_listing);
            // Matched by the first word alone, because the container names that follow depend on
            // the listing.
            if (args[0] == "inspect") return ran(inspect_output);
            if (args == Args{"network", "ls", "--format", "{{.Name}}"}) return ran(networks);
            // The `--` before the image is required here: a pull written without it falls through
            // to the unexpected command below.
            if (args.size() == 3 && args[0] == "pull" && args[1] == "--") {
                auto it = pulls.find(args[2]);
                return it == pulls.end() ? ran("pulled") : it->second;
            }
            // This marks the test as failed but does not stop it, so a result must still be
            // returned; the non-zero status lets the caller go on as after a failed command.
            ADD_FAILURE() << "unexpected docker command";
            return ran("", 127);
        };
    }
};

// Builds a planned container from the fields the host checks look at. Ports and volumes are
// written as on the docker command line, host side first: `8080:80`, `/srv/x:/data`. A test that
// needs another field, such as `network_mode`, sets it afterwards.
ContainerSpec spec(std::string name, std::string image, std::vector<std::string> ports = {},
                   std::vector<std::string> networks = {}, std::vector<std::string> volumes = {}) {
    ContainerSpec s;
    s.name = std::move(name);
    s.image = std::move(image);
    s.ports = std::move(ports);
    s.networks = std::move(networks);
    s.volumes = std::move(volumes);
    return s;
}

// Runs the host checks as the preflight does and returns their findings in the order they were
// found. The default uid is `uid-1`, the instance that the planned containers belong to.
std::vector<PreflightFinding> checks(Host& host, const std::vector<ContainerSpec>& specs, PreflightFlags flags = {},
                                     std::string uid = "uid-1") {
    for (const auto& image : host.images) host.runtime.with_image(image);
    // Only a runtime that speaks the command line gets the scripted docker. One that answers by
    // itself is left alone, so an empty `host.calls` afterwards proves that no docker command was
    // asked.
    if (host.runtime.backend() == kl::docker::Backend::command_line) host.cli();
    std::vector<PreflightFinding> findings;
    run_host_checks(findings, specs, uid, flags, host.runtime);
    return findings;
}

// Keeps order and duplicates, so comparing with `ElementsAre` fixes how many findings there are
// and in which order the checks report them.
std::vector<std::string> codes(const std::vector<PreflightFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.code);
    return out;
}

// A bare `80` names no host port, so there is nothing to collide with. Zero is returned as a port
// and not as absence, while 70000 does not fit 16 bits and gives none. What follows the slash
// plays no part: `8080:80/tcp:x` still gives 8080.
TEST(PreflightParsing, HostPortOfMappings) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"8080:80", 8080},          {"127.0.0.1:8080:80/udp", 8080}, {"+8080:80", 8080},
        {"0:80", 0},                {"80", std::nullopt},            {"[::1]:8080:80", std::nullopt},
        {"70000:80", std::nullopt}, {"x:80", std::nullopt},          {":80", std::nullopt},
        {"8080:80/tcp:x", 8080},    {"+:80", std::nullopt},          {"-1:80", std::nullopt},
    };
    for (const auto& [mapping, port] : cases) EXPECT_EQ(host_port_of_mapping(mapping), port) << mapping;
}

// `other` lists 8080 for IPv4 and IPv6 and yields it once; its `443/tcp` is exposed but not
// published and drops out. In `ranges` the span 8000-8001 is not taken as a port, which leaves 70
// and 9000. A row with a blank name is skipped, while `bare`, which has no tab, stays as a
// container without ports.
TEST(PreflightParsing, PublishedPortsRows) {
    auto rows = kl::docker::cli::parse_published_ports(
        "other\t0.0.0.0:8080->80/tcp, [::]:8080->80/tcp, 443/tcp\n"
        "\n"
        "  \t0.0.0.0:1->1/tcp\n"
        "bare\n"
        "ranges\t0.0.0.0:8000-8001->8000-8001/tcp, :::9000->9000/udp,,  127.0.0.1:+70->7/tcp \n"
        " spaced \t \n"
        "nocolon\t5000->5000/tcp\r\n");
    EXPECT_THAT(rows, ElementsAre(PublishedPortsRow{"other", {8080}}, PublishedPortsRow{"bare", {}},
                                  PublishedPortsRow{"ranges", {70, 9000}}, PublishedPortsRow{"spaced", {}},
                                  PublishedPortsRow{"nocolon", {5000}}));
    EXPECT_TRUE(kl::docker::cli::parse_published_ports("").empty());
}

// Each question is asked only when a spec gives cause for it. Without ports or volumes no
// container listing is read, and images already held need no pull, so the network listing is the
// one command left.
TEST(PreflightChecks, CleanDeployAsksOnlyNetworksAndImages) {
    Host host;
    host.images = {"app:1", "side:2"};
    auto findings = checks(host, {spec("e2e-1", "app:1", {}, {"bridge"}), spec("e2e-2", "side:2"),
                                  spec("e2e-3", "app:1")});
    EXPECT_TRUE(findings.empty());
    EXPECT_THAT(host.calls, ElementsAre(Args{"network", "ls", "--format", "{{.Name}}"}));
}

TEST(PreflightChecks, PortsInUse) {
    Host host;
    host.images = {"app:1"};
    // The first two rows are the container being replaced and its rollback copy `e2e-1__old`;
    // neither counts as a conflict, as both belong to this deploy. `squatter` and `second` are
    // foreign.
    host.ports_listing = "e2e-1\t0.0.0.0:8080->80/tcp\n"
                         "e2e-1__old\t0.0.0.0:8080->80/tcp\n"
                         "squatter\t0.0.0.0:8080->80/tcp, [::]:8080->80/tcp\n"
                         "second\t127.0.0.1:8080->80/tcp, 127.0.0.1:9090->90/tcp\n";
    // 8080 meets `squatter` and `second`, and 9090 meets `second`, which makes three findings. The
    // protocol is not compared: 9090 is planned for udp and published for tcp. The last entry,
    // `80`, asks for no host port.
    auto web = spec("e2e-1", "app:1", {"8080:80", "9090:90/udp", "80"});
    auto hosted = spec("e2e-2", "app:1", {"9090:90"}, {"ignored"});
    // With host networking the `ports` entries are not published, so the 9090 of this spec adds no
    // fourth finding.
    hosted.network_mode = "host";
    auto findings = checks(host, {web, hosted});
    ASSERT_THAT(codes(findings), ElementsAre("port_in_use", "port_in_use", "port_in_use"));
    EXPECT_EQ(findings[0].message,
              "porta 8080 já está publicada pelo container `squatter` — o deploy de `e2e-1` também publicaria essa "
              "porta no host, colisão de bind (`docker run` falharia com \"port is already allocated\", ou pior, um "
              "dos dois nunca chegaria a bindar de verdade)");
    EXPECT_EQ(findings[0].severity, PreflightSeverity::blocking);
    EXPECT_EQ(findings[0].detail, std::optional<std::string>("use --allow-port-conflict para prosseguir mesmo assim"));
    EXPECT_THAT(findings[1].message, testing::StartsWith("porta 8080 já está publicada pelo container `second`"));
    EXPECT_THAT(findings[2].message, testing::StartsWith("porta 9090 já está publicada pelo container `second`"));
    // The host-network spec joins no network check either.
    EXPECT_EQ(host.calls[0], (Args{"ps", "-a", "--format", "{{.Names}}\t{{.Ports}}"}));

    // The flag does not hide the conflicts: the same three come back as warnings marked
    // overridden. The detail is gone because it only advised using this very flag.
    findings = checks(host, {web}, {.allow_port_conflict = true});
    ASSERT_EQ(findings.size(), 3u);
    for (const auto& f : findings) {
        EXPECT_EQ(f.severity, PreflightSeverity::warning);
        EXPECT_TRUE(f.overridden);
        EXPECT_FALSE(f.detail);
    }
    // An overridden finding has severity warning, yet its label in the report is OVERRIDDEN, so
    // the operator can still see what was waved through.
    EXPECT_THAT(render_preflight_report({findings[0]}),
                testing::StartsWith("  [OVERRIDDEN] [port_in_use] porta 8080 já está publicada pelo container "
                                    "`squatter`"));
}

// A check that fails to run must not pass silently, nor stop the checks after it. It leaves a
// finding with a fixed message, and the cause goes into the detail.
TEST(PreflightChecks, ChecksThatCannotRunBecomeWarnings) {
    struct Case {
        std::string name;
        std::map<std::string, kl::ProcessResult> overrides;
        bool cannot_start;
        std::vector<std::string> messages;
        std::vector<std::string> details;
    };
    // In the first case the docker commands end with status 1, and their stderr is trimmed and
    // quoted; the invalid byte 0xff comes out as U+FFFD. In the second case docker does not start
    // at all, and the detail names the command that was tried.
    const std::vector<Case> cases = {
        {"failing",
         {{"ps -a", ran("", 1, "  Cannot connect to the Docker daemon\n")},
          {"network ls", ran("", 1, "denied\xff\n")}},
         false,
         {"datadir-collision check could not run", "port-in-use check could not run", "network check could not run"},
         {"`docker ps -a` failed while checking for datadir collisions: Cannot connect to the Docker daemon",
          "`docker ps -a` failed while checking for port conflicts: Cannot connect to the Docker daemon",
          "`docker network ls` failed: denied\uFFFD"}},
        {"not started",
         {},
         true,
         {"datadir-collision check could not run", "port-in-use check could not run", "network check could not run",
          "imagem `app:1` não está presente localmente, e não foi possível confirmá-la no registry: failed to invoke "
          "`docker pull app:1` during preflight: No such file or directory"},
         {"failed to invoke `docker ps -a` for the datadir-collision guard: No such file or directory",
          "failed to invoke `docker ps -a` for the port-in-use preflight check: No such file or directory",
          "failed to invoke `docker network ls` for the network preflight check: No such file or directory",
          "use --allow-missing-image para prosseguir mesmo assim (o `docker run` vai falhar de qualquer forma se a "
          "imagem realmente não existir em lugar nenhum)"}},
    };
    for (const Case& c : cases) {
        Host host;
        if (!c.cannot_start) host.images = {"app:1"};  // else the pull that cannot start is tried
        host.overrides = c.overrides;
        host.cannot_start = c.cannot_start;
        // The spec has a port, a network and a volume, so that each of the checks has a reason to
        // ask the host and can fail.
        auto findings = checks(host, {spec("e2e-1", "app:1", {"8080:80"}, {"net"}, {"/srv/data:/data"})});
        std::vector<std::string> messages, details;
        for (const auto& f : findings) {
            messages.push_back(f.message);
            // A missing detail gets a visible placeholder, so it cannot be confused with an empty
            // one.
            details.push_back(f.detail.value_or("<none>"));
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(details, c.details) << c.name;
    }
}

TEST(PreflightChecks, NetworksAndImages) {
    Host host;
    // The padding and the blank line check the parsing: `bridge` must be recognised without its
    // spaces, or spec `c` would raise a finding of its own.
    host.networks = " bridge \n\nshared\n";
    host.images = {"present:1"};
    host.pulls["absent:1"] = ran("", 1, "Error response from daemon: pull access denied for absent\n");
    // `blog` is wanted by `a` and `b` but reported once, then `other`. `absent:1` is used by `b`
    // and `d` and also gives one finding. `pullable:1` has no scripted pull, so its pull succeeds
    // and nothing is reported.
    const std::vector<ContainerSpec> specs = {spec("a", "present:1", {}, {"shared", "blog"}),
                                              spec("b", "absent:1", {}, {"blog", "other"}),
                                              spec("c", "pullable:1", {}, {"bridge"}), spec("d", "absent:1")};
    auto findings = checks(host, specs);
    ASSERT_THAT(codes(findings), ElementsAre("network_will_be_created", "network_will_be_created", "image_unavailable"));
    EXPECT_EQ(findings[0].message, "network `blog` não existe no host — será criada automaticamente durante o apply "
                                   "(idempotente, mesmo comportamento de `ensure_network` hoje)");
    EXPECT_EQ(findings[0].severity, PreflightSeverity::warning);
    EXPECT_THAT(findings[1].message, testing::StartsWith("network `other` "));
    EXPECT_EQ(findings[2].message, "imagem `absent:1` não está presente localmente, e não foi possível confirmá-la no "
                                   "registry: Error response from daemon: pull access denied for absent");
    EXPECT_EQ(findings[2].severity, PreflightSeverity::blocking);
    // Each distinct image is looked at once; the pulled one passes.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), Args{"pull", "--", "absent:1"}), 1);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), Args{"pull", "--", "pullable:1"}), 1);

    // The flag changes how the missing image is rated and nothing else: the finding keeps its
    // place as the third one, after the two networks.
    findings = checks(host, specs, {.allow_missing_image = true});
    EXPECT_TRUE(findings[2].overridden);
    EXPECT_FALSE(findings[2].detail);

    // Cleared so that the comparison below sees the offline run alone. Offline, the local network
    // listing is still read but no pull is tried, and the image check leaves a single skipped
    // finding instead of a blocking one.
    host.calls.clear();
    findings = checks(host, specs, {.offline = true});
    ASSERT_THAT(codes(findings),
                ElementsAre("network_will_be_created", "network_will_be_created", "preflight_check_skipped"));
    EXPECT_EQ(findings[2].message,
              "image-availability check skipped (--offline): cannot confirm the registry has the image");
    EXPECT_EQ(host.calls, (std::vector<Args>{{"network", "ls", "--format", "{{.Name}}"}}));
}

// A host that the Engine API describes gives the findings the command line
// gives for the same host, and no docker process runs.
TEST(PreflightChecks, TheEngineAnswersLikeTheCommandLine) {
    // `squatter` holds the port and `sq` holds the data. `sq` is stopped, but its policy `always`
    // would bring it back, so its writable mount of `/srv/x` still counts against the planned
    // `/srv/x/db`.
    Host cli;
    cli.images = {"app:1"};
    cli.ports_listing = "squatter\t0.0.0.0:8080->80/tcp\nsq\t\n";
    cli.names_listing = "squatter\nsq\n";
    cli.inspect_output = R"([{"Name": "/squatter", "State": {"Running": true}},
                             {"Name": "/sq", "State": {"Running": false}, "HostConfig": {"RestartPolicy": {"Name": "always"}},
                              "Mounts": [{"Type": "bind", "Source": "/srv/x", "Destination": "/d", "RW": true}]}])";
    cli.networks = "bridge\n";

    Host engine;
    // Replaces the command-line runtime of the host, so `checks` attaches no scripted docker and
    // the containers added below are the source of the answers.
    engine.runtime = kl::test::FakeDocker();
    engine.images = {"app:1"};
    FakeDockerContainer squatter;
    squatter.published_ports = {8080};
    FakeDockerContainer sq;
    // The counterpart of `"Running": false` in the JSON above; the two descriptions must agree for
    // the findings to be equal.
    sq.status = "exited";
    sq.restart_policy = "always";
    sq.mounts = {{"bind", "/srv/x", "/d", true}};
    engine.runtime.with_container("squatter", squatter).with_container("sq", sq).with_network("bridge");

    const std::vector<ContainerSpec> specs = {spec("e2e-1", "app:1", {"8080:80"}, {"bridge", "blog"}, {"/srv/x/db:/db"})};
    const auto by_engine = checks(engine, specs);
    EXPECT_THAT(codes(by_engine), ElementsAre("datadir_collision", "port_in_use", "network_will_be_created"));
    // Compares whole findings, texts and severities included, and not just their codes.
    EXPECT_EQ(by_engine, checks(cli, specs));
    EXPECT_TRUE(engine.calls.empty()) << "the engine answered: no docker process";
    // The four commands are the names listing, the inspect, the ports listing and the network
    // listing. The image is already held, so no pull is added.
    EXPECT_EQ(cli.calls.size(), 4u);

    // An engine that fails a listing: that check could not run, and docker
    // is not asked in its place.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"inspect_all_containers", "datadir-collision check could not run"},
        {"published_ports", "port-in-use check could not run"},
        {"network_names", "network check could not run"},
    };
    for (const auto& [operation, message] : failures) {
        // The count of 1 makes the fault strike once, so the next round starts with working
        // listings and fails just its own operation.
        engine.runtime.fail(operation, kl::test::FakeDocker::Fault::error, 1);
        const auto findings = checks(engine, specs);
        const auto skipped = std::find_if(findings.begin(), findings.end(),
                                          [](const PreflightFinding& f) { return f.code == "preflight_check_skipped"; });
        ASSERT_NE(skipped, findings.end()) << operation;
        EXPECT_EQ(skipped->message, message);
        EXPECT_EQ(skipped->detail, "injected failure of " + operation);
        // In this setup each of the three checks yields one finding. The failed check trades its
        // own for a skipped one, so the total stays at three.
        EXPECT_EQ(findings.size(), by_engine.size()) << operation << ": the other checks still ran";
        EXPECT_TRUE(engine.calls.empty()) << operation;
    }
}

// A problem known for certain blocks the deploy under a code of its own. When the match could not
// be verified at all, the result is a warning, and the underlying error moves to the detail.
TEST(PreflightFindings, NeedMatchesAndRenderFailure) {
    const std::vector<std::tuple<NeedMatchProblem, std::string, PreflightSeverity>> cases = {
        {NeedMatchProblem::ambiguous, "ambiguous_asset_match", PreflightSeverity::blocking},
        {NeedMatchProblem::pin_not_found, "asset_pin_not_found", PreflightSeverity::blocking},
        {NeedMatchProblem::species_not_allowed, "asset_pin_species_not_allowed", PreflightSeverity::blocking},
    };
    for (const auto& [problem, code, severity] : cases) {
        PreflightFinding f = need_match_finding("db", problem, "two candidates");
        EXPECT_EQ(f, (PreflightFinding{"need `db`: two candidates", std::nullopt, code, severity, false}));
    }
    EXPECT_EQ(need_match_finding("db", NeedMatchProblem::other, "docker ps failed"),
              (PreflightFinding{"need `db`: could not verify asset match before deploying", "docker ps failed",
                                "preflight_check_skipped", PreflightSeverity::warning, false}));
    // The detail joins the error chain from the outermost context inwards, separated by colons.
    kl::Error e("missing input `x`");
    e.context("render failed");
    EXPECT_EQ(render_failed_finding(e),
              (PreflightFinding{"datadir/port/network/image checks could not run: preflight-only spec render failed",
                                "render failed: missing input `x`", "preflight_check_skipped",
                                PreflightSeverity::warning, false}));
}

// The report and the abort text order the same findings differently. The report puts blocking ones
// first and sorts each part by code, so `datadir_collision` leads although it was found later. An
// overridden finding is sorted among the warnings. A detail, where there is one, takes a second,
// indented line.
TEST(PreflightReport, BlockingFirstSortedByCodeAbortInOrderFound) {
    const std::vector<PreflightFinding> findings = {
        {"port", "use --allow-port-conflict para prosseguir mesmo assim", "port_in_use", PreflightSeverity::blocking,
         false},
        {"net", std::nullopt, "network_will_be_created", PreflightSeverity::warning, false},
        {"img", "hint", "image_unavailable", PreflightSeverity::blocking, false},
        {"dir", std::nullopt, "datadir_collision", PreflightSeverity::blocking, false},
        {"skip", "why", "preflight_check_skipped", PreflightSeverity::warning, false},
        {"port2", std::nullopt, "port_in_use", PreflightSeverity::warning, true},
        {"adopt", std::nullopt, "adoption_conflict", PreflightSeverity::warning, false},
    };
    EXPECT_EQ(render_preflight_report(findings),
              "  [BLOCKING] [datadir_collision] dir\n"
              "  [BLOCKING] [image_unavailable] img\n"
              "             hint\n"
              "  [BLOCKING] [port_in_use] port\n"
              "             use --allow-port-conflict para prosseguir mesmo assim\n"
              "  [warning] [adoption_conflict] adopt\n"
              "  [warning] [network_will_be_created] net\n"
              "  [OVERRIDDEN] [port_in_use] port2\n"
              "  [warning] [preflight_check_skipped] skip\n"
              "             why\n");
    EXPECT_EQ(render_preflight_report({}), "");
    // Counts and lists the blocking findings alone, in the order found: port, image, data
    // directory. The overridden `port2` is not among the 3, and the details are left out.
    EXPECT_EQ(preflight_abort_message(findings),
              "deploy preflight found 3 blocking problem(s) — aborting before any change was made (each has its own "
              "escape flag — see `kestrolane deploy --help`):\n\n"
              "[port_in_use] port\n\n[image_unavailable] img\n\n[datadir_collision] dir");
}

// --- the datadir guard --------------------------------------------------------

HostContainer other(std::string name, bool running, std::string policy, std::vector<HostMount> mounts,
                    std::string uid = "") {
    // The fields are filled by position: name, uid, policy, mounts, running. The parameters come
    // in another order so that the uid can be left out; an empty uid means a container without the
    // instance label.
    return {std::move(name), std::move(uid), std::move(policy), std::move(mounts), running};
}

// The guard decides from two lists alone, the planned mounts and the host's containers, so these
// cases need no docker. The uid passed is that of the deploying instance.
TEST(DatadirGuard, WhichContainersCollide) {
    // The fields are the planned container, the path inside it, the host path or volume name, and
    // whether it is a named volume.
    const PlannedMount db{"e2e-1", "/var/lib/db", "/data/apps/x/db", false};
    const PlannedMount vol{"e2e-1", "/cache", "vol1", true};
    // Mounts the parent directory of the planned `/data/apps/x/db`, so the two share files
    // although the paths differ.
    const HostMount data_x{"/data", "/data/apps/x", MountKind::bind};
    struct Case {
        std::string name;
        std::vector<PlannedMount> planned;
        std::vector<HostContainer> host;
        std::optional<std::string> other;  // the colliding container
    };
    // A container counts when it runs, or when it is stopped with a restart policy other than
    // empty or `no`. Bind paths collide when equal or nested in either direction, judged by whole
    // directory names: `/data/apps/x/dbx` is not below `/data/apps/x/db`. Volumes collide by exact
    // name, and a volume is not matched with a bind. In the last case `a` is stopped without a
    // policy and passed over, so `b` is returned before `c`.
    const std::vector<Case> cases = {
        {"nested, running", {db}, {other("sq", true, "", {data_x})}, "sq"},
        {"stopped, on-failure", {db}, {other("sq", false, "on-failure", {data_x})}, "sq"},
        {"stopped, always", {db}, {other("sq", false, "always", {data_x})}, "sq"},
        {"stopped, no policy", {db}, {other("sq", false, "", {data_x})}, std::nullopt},
        {"stopped, no", {db}, {other("sq", false, "no", {data_x})}, std::nullopt},
        {"sibling path", {db}, {other("sq", true, "", {{"/d", "/data/apps/x/dbx", MountKind::bind}})}, std::nullopt},
        {"parent of the other", {{"e2e-1", "/d", "/data", false}}, {other("sq", true, "", {data_x})}, "sq"},
        {"path never a volume", {db}, {other("sq", true, "", {{"/d", "/data/apps/x/db", MountKind::volume}})},
         std::nullopt},
        {"volume by name", {vol}, {other("sq", true, "", {{"/c", "vol1", MountKind::volume}})}, "sq"},
        {"volume never a bind", {vol}, {other("sq", true, "", {{"/c", "/srv/vol1", MountKind::bind}})}, std::nullopt},
        {"volume names are exact", {vol}, {other("sq", true, "", {{"/c", "vol10", MountKind::volume}})}, std::nullopt},
        {"itself", {db}, {other("e2e-1", true, "", {data_x})}, std::nullopt},
        {"its rollback copy", {db}, {other("e2e-1__old", false, "always", {data_x})}, std::nullopt},
        {"same instance", {db}, {other("e2e-2", true, "", {data_x}, "uid-1")}, std::nullopt},
        {"another instance", {db}, {other("e2e-2", true, "", {data_x}, "uid-2")}, "e2e-2"},
        {"first one only",
         {db},
         {other("a", false, "", {data_x}), other("b", true, "", {data_x}), other("c", true, "", {data_x})},
         "b"},
    };
    for (const Case& c : cases) {
        auto found = find_datadir_collision(c.planned, c.host, "uid-1");
        // An assertion that ends the test, because the line below reads `c.other` and may do so
        // only when both sides hold a value.
        ASSERT_EQ(found.has_value(), c.other.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->other, *c.other) << c.name;
        }
    }
    // An unlabelled container is never the deploy's own, even for an empty uid.
    EXPECT_TRUE(find_datadir_collision({db}, {other("sq", true, "", {data_x})}, ""));

    // Checks what the collision carries for the message: the path inside the other container,
    // `/data`, but the planned host path `/data/apps/x/db` and not the parent that the other one
    // mounts. The last two fields are its policy and that it is not running.
    auto found = find_datadir_collision({db}, {other("sq", false, "on-failure", {data_x})}, "uid-1");
    EXPECT_EQ(found, (DatadirCollision{"e2e-1", "sq", "/data", "/data/apps/x/db", MountKind::bind, "on-failure",
                                       false}));
}

// The text has to tell the operator which container is in the way, why it matters and what can be
// done, since the deploy itself does not stop or remove that container. It is compared in full
// once, so a change of wording has to be made here too.
TEST(DatadirGuard, RefusalText) {
    DatadirCollision c{"e2e-1", "sq", "/var/lib/mysql", "/data/apps/x", MountKind::bind, "", true};
    EXPECT_EQ(datadir_collision_message(c),
              "recusando deploy: o container `e2e-1` está prestes a montar caminho `/data/apps/x` — o container `sq` "
              "(rodando agora) já monta esse MESMO caminho (em `/var/lib/mysql` dentro dele). Prosseguir criaria DOIS "
              "containers escrevendo no mesmo diretório de dados ao mesmo tempo — risco real de corrupção, não uma "
              "coincidência inofensiva de deploy.\n\nEste comando NÃO para nem remove `sq` — essa decisão é do "
              "OPERADOR:\n- Se `sq` está obsoleto/errado: pare e remova você mesmo primeiro (`docker stop sq` && "
              "`docker rm sq`; se ele tem restart policy, rode `docker update --restart no sq` ANTES de parar — senão "
              "ele volta sozinho no próximo boot) e rode o deploy de novo.\n- Se `sq` deveria continuar servindo sob "
              "esse nome: não rode este deploy para `e2e-1` agora — investigue por que os dois apontam pro mesmo "
              "lugar antes de prosseguir.\n- Se a colisão é intencional e você assume o risco: "
              "`--allow-datadir-collision`.");
    // The stopped variant names the restart policy as the reason why the container still matters,
    // and speaks of a named volume where the first one speaks of a path.
    c = {"e2e-1", "sq", "/c", "vol1", MountKind::volume, "unless-stopped", false};
    EXPECT_THAT(datadir_collision_message(c),
                testing::StartsWith("recusando deploy: o container `e2e-1` está prestes a montar volume nomeado `vol1` "
                                    "— o container `sq` (parado, mas com restart policy `unless-stopped` — volta "
                                    "sozinho no próximo boot do host) já monta esse MESMO volume nomeado (em `/c` "
                                    "dentro dele)."));
}

// The names are trimmed and passed to one `docker inspect` for all of them. The slash that docker
// puts before a name is removed.
TEST(DatadirGuard, ReadingTheHost) {
    Host host;
    host.names_listing = "\n a \nb\n";
    // Only mounts that can be written matter: the read-only bind and the tmpfs are dropped, while
    // `/rw`, which has no `RW` field, counts as writable. The result has `/rw` before `/v`, unlike
    // the JSON. For `b`, a policy that is not a string and missing labels both become empty
    // values.
    host.inspect_output = R"([
        {"Name": "/a", "State": {"Running": false}, "HostConfig": {"RestartPolicy": {"Name": "on-failure"}},
         "Config": {"Labels": {"qvr.labels/uid": "u1"}},
         "Mounts": [{"Type": "bind", "Source": "/srv/ro", "Destination": "/ro", "RW": false},
                    {"Type": "tmpfs", "Destination": "/tmp"},
                    {"Type": "volume", "Name": "v", "Destination": "/v", "RW": true},
                    {"Type": "bind", "Source": "/srv/rw", "Destination": "/rw"}]},
        {"Name": "/b", "State": {"Running": true}, "HostConfig": {"RestartPolicy": {"Name": 5}}}
    ])";
    auto containers = inspect_host_containers(host.cli());
    EXPECT_THAT(host.calls, ElementsAre(Args{"ps", "-a", "--format", "{{.Names}}"}, Args{"inspect", "a", "b"}));
    EXPECT_THAT(containers,
                ElementsAre(HostContainer{"a", "u1", "on-failure",
                                          {{"/rw", "/srv/rw", MountKind::bind}, {"/v", "v", MountKind::volume}},
                                          false},
                            HostContainer{"b", "", "", {}, true}));

    // With no names there is nothing to inspect, so the second command is not sent.
    Host empty;
    EXPECT_TRUE(inspect_host_containers(empty.cli()).empty());
    EXPECT_EQ(empty.calls.size(), 1u);

    // docker's exit status is not read; output that is not one array of
    // objects is refused.
    for (const std::string out : {"", "[{}] x", "{}", "[1]", "garbage"}) {
        Host bad;
        bad.names_listing = "a\n";
        // The key is the command's first two words, and `a` is the one name listed, so this
        // replaces the answer to the inspect. Its stderr comes back trimmed at the end of the
        // error.
        bad.overrides["inspect a"] = ran(out, 1, " Error: No such object: a \n");
        try {
            inspect_host_containers(bad.cli());
            ADD_FAILURE() << out;
        } catch (const kl::Error& e) {
            EXPECT_THAT(e.message(), testing::StartsWith("could not parse `docker inspect` output while checking for "
                                                         "datadir collisions (docker may be unreachable or its output "
                                                         "malformed) — refusing to guess: "))
                << out;
            EXPECT_THAT(e.message(), testing::EndsWith(" (stderr: Error: No such object: a)")) << out;
        }
    }
}

// The guard that runs apart from the preflight throws on a collision instead of collecting a
// finding, so its caller cannot go on to create the container.
TEST(DatadirGuard, HardGuardBeforeCreation) {
    Host host;
    host.names_listing = "sq\n";
    host.inspect_output = R"([{"Name": "/sq", "State": {"Running": true},
                              "Mounts": [{"Type": "bind", "Source": "/srv/x", "Destination": "/d"}]}])";
    const std::vector<ContainerSpec> specs = {spec("e2e-1", "app:1", {}, {}, {"/srv/x/db:/var/lib/db"})};
    EXPECT_THAT([&] { check_datadir_collision(specs, false, "u", host.cli()); },
                testing::ThrowsMessage<kl::Error>(testing::StartsWith("recusando deploy: o container `e2e-1`")));

    // The commands of the refused run are cleared first. With the collision allowed, or with specs
    // that mount nothing, the guard returns without asking docker anything.
    host.calls.clear();
    check_datadir_collision(specs, true, "u", host.cli());
    EXPECT_TRUE(host.calls.empty());
    check_datadir_collision({spec("e2e-1", "app:1")}, false, "u", host.cli());
    EXPECT_TRUE(host.calls.empty());

    // Where the preflight turns a failed listing into a warning, this guard refuses: a host that
    // cannot be inspected may hold a collision. The chain puts the guard's own message before the
    // cause.
    host.overrides["ps -a"] = ran("", 1, "down");
    try {
        check_datadir_collision(specs, false, "u", host.cli());
        ADD_FAILURE();
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.chain(), ElementsAre("datadir-collision guard could not inspect the host's containers",
                                           "`docker ps -a` failed while checking for datadir collisions: down"));
    }
}

// Both `sq` and `sq2` mount the planned directory, yet one finding is reported, for the first of
// them. Here the paths are equal, not nested as in the test above.
TEST(DatadirGuard, PreflightFindingIsBlockingOrOverridden) {
    Host host;
    host.images = {"app:1"};
    host.names_listing = "sq\n";
    host.inspect_output = R"([{"Name": "/sq", "State": {"Running": true},
                              "Mounts": [{"Type": "bind", "Source": "/srv/x", "Destination": "/d"}]},
                             {"Name": "/sq2", "State": {"Running": true},
                              "Mounts": [{"Type": "bind", "Source": "/srv/x", "Destination": "/d"}]}])";
    const std::vector<ContainerSpec> specs = {spec("e2e-1", "app:1", {}, {}, {"/srv/x:/var/lib/db"})};
    auto findings = checks(host, specs);
    ASSERT_THAT(codes(findings), ElementsAre("datadir_collision"));
    EXPECT_EQ(findings[0].severity, PreflightSeverity::blocking);
    EXPECT_FALSE(findings[0].detail);
    EXPECT_THAT(findings[0].message, testing::HasSubstr("o container `sq` (rodando agora)"));
    // The collision stays in the findings when it is allowed, as a warning marked overridden, so
    // the report still shows the risk that was accepted.
    findings = checks(host, specs, {.allow_datadir_collision = true});
    ASSERT_THAT(codes(findings), ElementsAre("datadir_collision"));
    EXPECT_TRUE(findings[0].overridden);
    EXPECT_EQ(findings[0].severity, PreflightSeverity::warning);
}

}  // namespace
