// Plans through the built binary on the private engine: what the operator
// reads on stdout (the preflight report, every spec and the docker command
// it stands for) byte for byte, the exit status, the image a template
// builds, and the home, secrets and data trees left exactly as they were.
// Then an applying deploy of a network appliance beside a Traefik stand-in,
// which keeps a copy of the proxy's ACME store before anything changes.
//
// Suites named *TraefikStandin* run under the ctest lock "engine_labels": a plan
// asks the running Traefik for its certificate resolvers, so another test's
// stand-in would change the labels a plan prints.

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"
#include "support/traefik_standin.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using kl::test::run_kestrolane;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The instance uid the plan tests share. The expected texts below spell it out as e2e-1 in the
// container name, the labels, the router names and the port message, so a new value here has to be
// carried into those literals too.
const std::string kUid = "e2e-1";

// Every file and directory under `root`: its kind and mode, and a file's
// bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keyed by path relative to the root and sorted by the map, so two snapshots compare equal
    // whatever order the directory iterator walks in.
    std::map<std::string, std::string> out;
    // A missing root gives an empty snapshot; the recursive iterator would throw on it instead.
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        const std::string mode = std::to_string(kl::test::file_mode(entry.path()));
        // The mode stands in front of the bytes, so a chmod shows up as a difference just as an
        // edit does. std::to_string writes it in decimal: permission bits 0644 read as 420.
        out[rel] = entry.is_directory() ? "dir " + mode : "file " + mode + " " + kl::read_file(entry.path());
    }
    return out;
}

// A throwaway host under one temporary directory. Members are initialised in declaration order, so
// `dir` has to stay first, and `data` and `adopted` ahead of `env`, because each later initialiser
// reads the earlier ones.
struct PlanHost {
    kl::test::TempDir dir;
    fs::path templates = dir / "templates";
    fs::path data = dir / "data";
    fs::path adopted = dir / "adopted";
    // An adoption record of `uid` naming `container` on `network`, without
    // overrides.
    void write_adoption_record(const std::string& uid, const std::string& container, const std::string& network) const {
        // The record is found by its file name, the uid plus .json, under the root that
        // KESTROLANE_ADOPTED_ROOT names. A test that needs overrides writes the whole record
        // itself.
        kl::test::write_text(adopted / (uid + ".json"), ordered_json{{"uid", uid},
                                                                     {"container", container},
                                                                     {"class", "application"},
                                                                     {"species", "e2e"},
                                                                     {"version", "1"},
                                                                     {"network", network},
                                                                     {"adopted_at", "2026-01-01T00:00:00Z"},
                                                                     {"overrides", ordered_json::object()}}
                                                            .dump());
    }
    // Each root points below `dir`, which keeps the binary off the real user's files and lets one
    // snapshot of `dir` cover them all. Tests that switch the back-end add KESTROLANE_DOCKER_BIN
    // to this map or to a copy of it.
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},
        {"KESTROLANE_DATA_ROOT", data.string()},
        {"KESTROLANE_ADOPTED_ROOT", adopted.string()},
        {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
        {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };

    PlanHost() {
        // What a host already holds: a plan must leave all of it alone.
        kl::test::write_text(dir / "home" / "notes.txt", "operator notes\n");
        // Both seeds belong to the very instance the plans deploy, so a plan that rewrote its own
        // instance's secrets or data would be caught. The second path is the directory data_dir()
        // returns and the spec mounts at /data.
        kl::test::write_text(dir / "secrets" / kUid / "secrets" / "OLD", "kept");
        kl::test::write_text(data / "apps" / kUid / "data" / "db.sqlite", "rows");
    }

    // An application on `network` running `image`; `more_routes` and
    // `more_storage` are entries added to its lists.
    void write_template(const std::string& image, const std::string& network, const std::string& more_routes = "",
                        const std::string& more_storage = "") {
        // The additions are pasted into YAML lists as they are: each needs the two-space indent,
        // the leading dash and a closing newline, as in "  - {id: alt, kind: tcp, port: 18080,
        // expose: host}\n". The text ends back at the top level, so a test can append a further
        // top-level key to the file. The host placeholder is filled by the domain input that
        // plan() passes.
        kl::test::write_text(templates / "e2e.yaml",
                             "spec: \"3\"\n"
                             "identity: {slug: e2e, name: E2E, archetype: application, app_version: '1', family: tools,\n"
                             "           links: {repo: 'https://github.com/me/e2e'}}\n"
                             "image: " + image + "\n"
                             "config:\n"
                             "  required:\n"
                             "    domain: {type: hostname, help: Public name}\n"
                             "runtime:\n"
                             "  network: {name: " + network + "}\n"
                             "routes:\n"
                             "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" +
                                 more_routes +
                                 "storage:\n"
                                 "  - {id: data, kind: volume, mount: /data}\n" +
                                 more_storage);
    }

    // A plan; fails the test when it touched the home, secrets or data tree.
    kl::ProcessResult plan(std::vector<std::string> more = {}) {
        // The snapshot takes in the whole of `dir`, so besides home, secrets and data, a write to
        // the templates, adoption records, state or cache also fails the test. Anything a test
        // prepares under `dir` must therefore be in place before this call.
        const auto before = tree(dir.path());
        std::vector<std::string> args{"deploy", "--species", "e2e", "--instance-uid", kUid,
                                      "--templates-dir", templates.string(), "--input", "domain=e2e.example.com"};
        args.insert(args.end(), more.begin(), more.end());
        auto r = run_kestrolane(args, env);
        // A non-fatal check: the result is still returned, and the caller's own expectations on
        // status and output are reported alongside.
        EXPECT_EQ(tree(dir.path()), before) << "the plan changed the host's files";
        return r;
    }

    std::string data_dir() const { return (data / "apps" / kUid / "data").string(); }
};

// The spec of the template above and the docker command a plan shows for
// it, written out from the spec format.
// With `tcp_port`, the template's TCP route published on that host port.
std::string expected_spec_text(const PlanHost& host, const std::string& image, const std::string& network,
                               std::optional<int> tcp_port = std::nullopt) {
    // Without a port this stays empty and is not used: each text built from it below is chosen by
    // `tcp_port` again.
    const std::string port = tcp_port ? std::to_string(*tcp_port) : "";
    // An empty list is printed as [] on the key's own line, a filled one with an entry per line.
    // Port 18080 gives the single entry "18080:18080", the same number on host and container.
    const std::string ports_json = tcp_port ? "[\n    \"" + port + ":" + port + "\"\n  ]" : "[]";
    // Starts with the comma that closes the HTTP port label before it. When there is no TCP route
    // the text is empty, and that HTTP label stays the last one, without a trailing comma, so the
    // JSON remains valid.
    const std::string tcp_labels =
        tcp_port ? ",\n"
                   "    \"traefik.tcp.routers.e2e-1-alt.entrypoints\": \"tcp\",\n"
                   "    \"traefik.tcp.routers.e2e-1-alt.rule\": \"HostSNI(`*`)\",\n"
                   "    \"traefik.tcp.services.e2e-1-alt.loadbalancer.server.port\": \"" + port + "\""
                 : "";
    // The same three labels as shell flags. Just the rule is quoted, since backticks, parentheses
    // and the asterisk mean something to a shell; the other values are made of characters that
    // stay bare.
    const std::string tcp_label_flags =
        tcp_port ? "  --label traefik.tcp.routers.e2e-1-alt.entrypoints=tcp \\\n"
                   "  --label traefik.tcp.routers.e2e-1-alt.rule='HostSNI(`*`)' \\\n"
                   "  --label traefik.tcp.services.e2e-1-alt.loadbalancer.server.port=" + port + " \\\n"
                 : "";
    // The labels stand in alphabetical order in both halves, so a new label has to go to its
    // sorted place twice. The blank line before WOULD RUN is part of the format: the spec hash
    // test cuts the JSON out of the output at that point.
    std::string text =
        "{\n"
        "  \"image\": \"" + image + "\",\n"
        "  \"name\": \"e2e-1\",\n"
        "  \"env\": {},\n"
        "  \"labels\": {\n"
        "    \"qvr.labels/archetype\": \"application\",\n"
        "    \"qvr.labels/network\": \"" + network + "\",\n"
        "    \"qvr.labels/project\": \"e2e\",\n"
        "    \"qvr.labels/spec\": \"3\",\n"
        "    \"qvr.labels/species\": \"e2e\",\n"
        "    \"qvr.labels/type\": \"application\",\n"
        "    \"qvr.labels/uid\": \"e2e-1\",\n"
        "    \"qvr.labels/version\": \"1\",\n"
        "    \"traefik.enable\": \"true\",\n"
        "    \"traefik.http.routers.e2e-1-web.entrypoints\": \"websecure\",\n"
        "    \"traefik.http.routers.e2e-1-web.rule\": \"Host(`e2e.example.com`)\",\n"
        "    \"traefik.http.routers.e2e-1-web.service\": \"e2e-1-web\",\n"
        "    \"traefik.http.routers.e2e-1-web.tls.certresolver\": \"letsencrypt\",\n"
        "    \"traefik.http.services.e2e-1-web.loadbalancer.server.port\": \"80\"" + tcp_labels + "\n"
        "  },\n"
        "  \"networks\": [\n"
        "    \"" + network + "\"\n"
        "  ],\n"
        "  \"volumes\": [\n"
        "    \"" + host.data_dir() + ":/data\"\n"
        "  ],\n"
        "  \"ports\": " + ports_json + ",\n"
        "  \"command\": null,\n"
        "  \"restart_policy\": \"unless-stopped\"\n"
        "}\n"
        "\n"
        "WOULD RUN:\n"
        "docker run -d \\\n"
        "  --name e2e-1 \\\n"
        "  --restart unless-stopped \\\n"
        "  --network " + network + " \\\n"
        "  --label qvr.labels/archetype=application \\\n"
        "  --label qvr.labels/network=" + network + " \\\n"
        "  --label qvr.labels/project=e2e \\\n"
        "  --label qvr.labels/spec=3 \\\n"
        "  --label qvr.labels/species=e2e \\\n"
        "  --label qvr.labels/type=application \\\n"
        "  --label qvr.labels/uid=e2e-1 \\\n"
        "  --label qvr.labels/version=1 \\\n"
        "  --label traefik.enable=true \\\n"
        "  --label traefik.http.routers.e2e-1-web.entrypoints=websecure \\\n"
        "  --label traefik.http.routers.e2e-1-web.rule='Host(`e2e.example.com`)' \\\n"
        "  --label traefik.http.routers.e2e-1-web.service=e2e-1-web \\\n"
        "  --label traefik.http.routers.e2e-1-web.tls.certresolver=letsencrypt \\\n"
        "  --label traefik.http.services.e2e-1-web.loadbalancer.server.port=80 \\\n" +
        tcp_label_flags + "  -v " + host.data_dir() + ":/data \\\n";
    // Published ports come after the volumes. The image closes the command because docker reads
    // whatever follows it as the command to run in the container, so no flag may be added behind
    // it.
    if (tcp_port) text += "  -p " + port + ":" + port + " \\\n";
    return text + "  " + image + "\n";
}

// The count is written into the text, so this head fits just those plans that are stopped by
// exactly one blocking finding.
const std::string kAbortHead =
    "deploy preflight found 1 blocking problem(s) — aborting before any change was made (each has its own escape "
    "flag — see `kestrolane deploy --help`):\n\n";
// Stands on stderr ahead of the "Error: " line; the tests join it with kAbortHead and the finding
// in that order.
const std::string kFailureClass =
    "hint: failure_class=Unknown kind=code — fail-fast: defeito de engine/template — não repetir sem mudar algo\n";

class DeployPlanNoTraefikStandin : public ::testing::Test {
protected:
    void SetUp() override { kl::test::docker_host(); }
    kl::test::EngineLitter litter;
    PlanHost host;
};

// Compares whole streams, not fragments, so a stray line on stdout or stderr fails too. The
// network is created first; without it the plan would open with the warning that the
// missing-network test expects.
TEST_F(DeployPlanNoTraefikStandin, ACleanPlanPrintsItsSpecAndTheCommandItStandsFor) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    auto r = host.plan();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected_spec_text(host, kl::test::test_image(), network));
    EXPECT_EQ(r.err, "");

    // The machine formats print the envelope alone: no finding, the needs
    // skipped, nothing applied.
    r = host.plan({"-o", "json"});
    // Parsing the whole of stdout is itself a check: the parser throws on text before or after the
    // envelope, such as a finding line or the docker command.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto envelope = ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], true);
    EXPECT_EQ(envelope["data"]["applied"], false);
    EXPECT_EQ(envelope["data"]["preflight"]["findings"], ordered_json::array());
    std::vector<std::string> phases;
    // Joins each phase with its status, so the one comparison below covers names, statuses, order
    // and number together, and a failure prints the whole sequence.
    for (const auto& p : envelope["data"]["phases"]) phases.push_back(p["phase"].get<std::string>() + ":" +
                                                                       p["status"].get<std::string>());
    // build_image counts as completed although this template builds nothing, while the profile and
    // the needs are reported as skipped. The build test below picks build_image by its position
    // here, index 5, so a phase added before it shifts that index.
    EXPECT_EQ(phases, (std::vector<std::string>{"load_template:completed", "validate:completed",
                                                "apply_archetype_defaults:completed", "apply_profile:skipped",
                                                "build_context:completed", "build_image:completed",
                                                "preflight:completed", "provision_needs:skipped",
                                                "render_compose:completed", "apply_adoption_overrides:completed"}));
}

// "docker run -d" as a shell would read it: a value that is all letters,
// digits (of any script, numbers such as "²" and "½" included) or "-_.:/"
// stays bare, any other is single-quoted; the same text on both back-ends.
TEST_F(DeployPlanNoTraefikStandin, TheCommandTextQuotesWhatIsNotAlphanumericOnBothBackEnds) {
    const std::string network = litter.network("kl-e2e");
    kl::test::write_text(host.templates / "e2e.yaml",
                         "spec: \"3\"\n"
                         "identity: {slug: e2e, name: E2E, archetype: worker, app_version: '1', family: tools,\n"
                         "           links: {repo: 'https://github.com/me/e2e'}}\n"
                         "image: " + kl::test::test_image() + "\n"
                         "needs:\n"
                         "  queue: {class: queue, options: [redis], optional: true}\n"
                         "runtime:\n"
                         "  network: {name: " + network + "}\n"
                         "  env: {A: 'a b', B: \"it's\", C: '', D: '\u00b2\u00bd\u24d0\u09f4', E: '\u20ac', F: 'caf\u00e9-1.0:/x_y'}\n"
                         "healthcheck: {mode: skip}\n");
    // The first pass leaves the variable unset and goes through the Engine API, the second names a
    // docker binary and goes through the command line. The environment is copied for each pass, so
    // host.env stays as it was.
    for (const bool command_line : {false, true}) {
        auto env = host.env;
        if (command_line) env["KESTROLANE_DOCKER_BIN"] = "docker";
        // Calls the binary directly because plan() would pass a domain input, which this worker
        // template does not declare, and would use host.env instead of the copy.
        auto r = kl::test::run_kestrolane({"deploy", "--species", "e2e", "--instance-uid", kUid, "--templates-dir",
                                           host.templates.string()},
                                          env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // For B the quote is closed, an escaped quote added and the quoting reopened: it's becomes
        // 'it'\''s'. The empty C stays bare with nothing after the equals sign. E is a currency
        // sign, neither letter nor digit, so it is quoted, while the accented letter in F is not.
        EXPECT_THAT(r.out, HasSubstr("  -e A='a b' \\\n"
                                     "  -e B='it'\\''s' \\\n"
                                     "  -e C= \\\n"
                                     "  -e D=\u00b2\u00bd\u24d0\u09f4 \\\n"
                                     "  -e E='\u20ac' \\\n"
                                     "  -e F=caf\u00e9-1.0:/x_y \\\n"))
            << (command_line ? "command line" : "Engine API");
    }
}

TEST_F(DeployPlanNoTraefikStandin, APortAnotherContainerPublishesBlocksUnlessAllowed) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network, "  - {id: alt, kind: tcp, port: 18080, expose: host}\n");
    const std::string squatter = litter.container("squatter");
    // The other container binds the port on loopback alone and maps it to a different container
    // port, and it must count as a collision all the same: the host port number is what the two
    // have in common.
    auto run = docker_cmd({"run", "-d", "--name", squatter, "-p", "127.0.0.1:18080:80", kl::test::test_image(),
                           "sleep", "300"});
    ASSERT_TRUE(run.success()) << run.err;

    // The same sentence is expected in three places: the blocking line on stdout, the error on
    // stderr, and the overridden line once the flag is given.
    const std::string message = "porta 18080 já está publicada pelo container `" + squatter +
                                "` — o deploy de `e2e-1` também publicaria essa porta no host, colisão de bind "
                                "(`docker run` falharia com \"port is already allocated\", ou pior, um dos dois "
                                "nunca chegaria a bindar de verdade)";
    auto r = host.plan();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "  [BLOCKING] [port_in_use] " + message +
                         "\n             use --allow-port-conflict para prosseguir mesmo assim\n");
    EXPECT_EQ(r.err, kFailureClass + "Error: " + kAbortHead + "[port_in_use] " + message + "\n");

    // The container still holds the port. The flag changes how the finding is listed and lets the
    // plan go on: the hint line disappears and the spec follows directly, now with the TCP labels
    // and the 18080 mapping.
    r = host.plan({"--allow-port-conflict"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "  [OVERRIDDEN] [port_in_use] " + message + "\n" +
                         expected_spec_text(host, kl::test::test_image(), network, 18080));
}

TEST_F(DeployPlanNoTraefikStandin, AMissingNetworkIsAWarningTheApplyWillMend) {
    // Takes a name without creating the network, unlike litter.network in the other tests. The
    // final inspect, which exits with 1 for an unknown network, depends on nothing having created
    // it.
    const std::string network = litter.network_name("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    auto r = host.plan();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "  [warning] [network_will_be_created] network `" + network +
                         "` não existe no host — será criada automaticamente durante o apply (idempotente, mesmo "
                         "comportamento de `ensure_network` hoje)\n" +
                         expected_spec_text(host, kl::test::test_image(), network));
    EXPECT_EQ(docker_cmd({"network", "inspect", network}).exit_code, 1) << "a plan creates no network";
}

TEST_F(DeployPlanNoTraefikStandin, OfflineTheImageCheckIsOneSkippedWarning) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    // The full comparison shows that this warning takes the place of an image finding and that the
    // spec itself does not change. The spec hash test also plans offline and relies on a finding
    // line coming before the JSON.
    auto r = host.plan({"--offline"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  [warning] [preflight_check_skipped] image-availability check skipped (--offline): cannot confirm "
              "the registry has the image\n" +
                  expected_spec_text(host, kl::test::test_image(), network));
}

// A template that builds its image: the plan builds it too (it changes no
// file of the host) and says so on stderr in every format; an image already
// there is not built again and nothing is said.
TEST_F(DeployPlanNoTraefikStandin, AnImageTheTemplateBuildsIsBuiltAndSaidInEveryFormat) {
    const std::string network = litter.network("kl-e2e");
    const std::string image = litter.image("kl-built");
    const fs::path context = host.dir / "build";
    // The marker holds the image's own name: no cached layer is shared with a
    // build running beside this one.
    kl::test::write_text(context / "Dockerfile", "FROM " + kl::test::test_image() + "\nCOPY marker /marker\n");
    kl::test::write_text(context / "marker", image + "\n");
    host.write_template(image, network);
    const fs::path template_file = host.templates / "e2e.yaml";
    // Adds a top-level key at the end of the template just written. The context lies inside
    // host.dir, so plan() also checks that the build leaves its own source directory unchanged.
    kl::test::write_text(template_file,
                         kl::read_file(template_file) + "build: {context: '" + context.string() + "'}\n");
    const std::string built = "  imagem `" + image + "` construída de contexto " + context.string() + "\n";

    auto r = host.plan();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, built);
    EXPECT_EQ(r.out, expected_spec_text(host, image, network));
    // Does two jobs: the removal succeeds just when the plan really built the image, and it clears
    // the way for the JSON run. With the image still there, that run would have nothing to build
    // and its stderr would be empty.
    ASSERT_TRUE(docker_cmd({"image", "rm", image}).success()) << "the plan built the image";

    r = host.plan({"-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, built);
    // Index 5 is the place of build_image in the phase list; the name is checked next, so a
    // shifted list fails here and not by reading another phase's status.
    const auto phase = ordered_json::parse(r.out)["data"]["phases"][5];
    EXPECT_EQ(phase["phase"], "build_image");
    EXPECT_EQ(phase["status"], "completed");

    // The image from the JSON run is left in place on purpose: this third plan needs it to show
    // that nothing is built or said.
    r = host.plan();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "an image already there is not built again";
    EXPECT_EQ(r.out, expected_spec_text(host, image, network));
}

TEST_F(DeployPlanNoTraefikStandin, AnImageNeitherHereNorPullableBlocksUnlessAllowed) {
    const std::string network = litter.network("kl-e2e");
    const std::string image = litter.image("kl-absent");
    host.write_template(image, network);
    // Ends where the registry's own reason begins. That wording comes from outside the program, so
    // the test matches the text before and after it and leaves the reason open.
    const std::string message_head = "imagem `" + image + "` não está presente localmente, e não foi possível "
                                     "confirmá-la no registry: ";
    auto r = host.plan();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, StartsWith("  [BLOCKING] [image_unavailable] " + message_head));
    EXPECT_THAT(r.out, testing::EndsWith(
                           "\n             use --allow-missing-image para prosseguir mesmo assim (o `docker run` vai "
                           "falhar de qualquer forma se a imagem realmente não existir em lugar nenhum)\n"));
    EXPECT_THAT(r.err, StartsWith(kFailureClass + "Error: " + kAbortHead + "[image_unavailable] " + message_head));
    // The name was handed out without building anything, and it must still be unknown to the
    // engine after the plan has looked for it.
    EXPECT_EQ(docker_cmd({"image", "inspect", image}).exit_code, 1);

    r = host.plan({"--allow-missing-image"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("  [OVERRIDDEN] [image_unavailable] " + message_head));
    const std::string spec = expected_spec_text(host, image, network);
    // Stops the test before the subtractions below: with an output shorter than the spec the
    // unsigned difference would wrap to a huge position and substr would throw.
    ASSERT_GT(r.out.size(), spec.size());
    EXPECT_EQ(r.out.substr(r.out.size() - spec.size()), spec);
    // Splits the output at its end: the last spec.size() characters must be the spec, and what
    // comes before is the finding. A line break followed by the detail indent in that first part
    // would be the hint about the flag.
    EXPECT_EQ(r.out.substr(0, r.out.size() - spec.size()).find("\n             "), std::string::npos)
        << "an overridden finding has no detail line";
}

TEST_F(DeployPlanNoTraefikStandin, AnotherContainerWritingTheDataDirectoryBlocks) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    struct Case {
        const char* name;
        std::vector<std::string> run;  // docker run arguments before the image
        bool blocks;
    };
    // The directory one level above the data directory. Mounting it at /srv makes the instance's
    // data writable under a path that is neither the same host path nor the same container path,
    // so a plain comparison of paths would miss it.
    const std::string parent = (host.data / "apps" / kUid).string();
    // Just the first case can write to the host directory. The others come close to it in one
    // respect each: the same host path but read-only, or the same container path /data backed by
    // memory or by a named volume.
    const std::vector<Case> cases = {
        {"a stopped container restarting on failure, mounting a directory above",
         {"--restart", "on-failure", "-v", parent + ":/srv"},
         true},
        {"read-only", {"-v", host.data_dir() + ":/srv:ro"}, false},
        {"tmpfs over the same container path", {"--tmpfs", "/data"}, false},
        {"a named volume", {"-v", litter.volume("kl-e2e-data") + ":/data"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string squatter = litter.container("kl-datadir");
        // The container is created and not started, so the verdict has to come from its configured
        // mounts and restart policy, not from a running process.
        std::vector<std::string> args{"create", "--name", squatter};
        args.insert(args.end(), c.run.begin(), c.run.end());
        args.insert(args.end(), {kl::test::test_image(), "true"});
        auto created = docker_cmd(args);
        ASSERT_TRUE(created.success()) << created.err;

        auto r = host.plan();
        EXPECT_EQ(r.exit_code, c.blocks ? 1 : 0) << r.out << r.err;
        // rfind with start position 0 can match at the beginning of the text alone, so this is a
        // prefix test. Comparing it with `blocks` checks both directions: the finding leads the
        // output in a blocking case and does not in the others.
        EXPECT_EQ(r.out.rfind("  [BLOCKING] [datadir_collision] ", 0) == 0, c.blocks) << r.out;
        if (c.blocks) {
            EXPECT_THAT(r.out, HasSubstr(squatter));
            EXPECT_THAT(r.err, HasSubstr("\n\n[datadir_collision] "));
        }
        // Each case must be judged alone. The first container would otherwise go on blocking the
        // plans of the harmless cases after it.
        docker_cmd({"rm", "-f", squatter});
    }
}

TEST_F(DeployPlanNoTraefikStandin, AnAdoptedContainerOfAnotherNameStopsThePlanUntilRecreationIsAsked) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    const std::string legacy = litter.container("kl-legacy");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", legacy, kl::test::test_image(), "sleep", "300"}).success());
    // The record ties the uid e2e-1 to a container of another name, while the template's container
    // would be called e2e-1. That difference in names is what the plan refuses; the masking test
    // below names the container after the uid and passes.
    host.write_adoption_record(kUid, legacy, network);

    auto r = host.plan();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, StartsWith("  [BLOCKING] [adopted_container_conflict] "));
    EXPECT_THAT(r.out, HasSubstr(legacy));
    EXPECT_THAT(r.err, HasSubstr(kAbortHead + "[adopted_container_conflict] "));

    // With the flag the same finding is still reported, but as overridden, and the exit status
    // becomes 0. The last check makes sure that no second blocker was hiding behind the first.
    r = host.plan({"--recreate-adopted"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("  [OVERRIDDEN] [adopted_container_conflict] "));
    EXPECT_THAT(r.out, Not(HasSubstr("[BLOCKING]")));
}

// The preflight report echoes what an adoption record names: its control
// characters reach the terminal escaped, on both back-ends.
TEST_F(DeployPlanNoTraefikStandin, TheReportEscapesControlCharactersOfTheNamesItEchoes) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    // A hex escape runs on for as long as hex digits follow. The bracket ends the first one and
    // the dash ends the second; without the dash, the letters d and b would be read as part of the
    // number.
    host.write_adoption_record(kUid, "legacy\x1b[31m\x07-db", network);
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        // The directory for the docker command belongs to this pass of the loop and goes away with
        // it, so the variable naming it is erased at the end of the pass.
        if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        auto r = host.plan();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.out, StartsWith("  [BLOCKING] [adopted_container_conflict] recusando deploy: a instância `" +
                                      kUid + "` foi adotada como o container `legacy"));
        // The refusal's own line breaks stay.
        EXPECT_THAT(r.out, HasSubstr("\n\nOpções:\n- Se `legacy"));
        // The expected line stops just before the first control character, so the escaped spelling
        // itself is left open. What is required is that neither raw byte reaches stdout or stderr.
        for (const char raw : {'\x1b', '\x07'}) {
            EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
        }
        host.env.erase("KESTROLANE_DOCKER_BIN");
    }
}

TEST_F(DeployPlanNoTraefikStandin, AnAdoptedValueKeptInTheSecretStoreIsMaskedInEveryFormat) {
    const std::string network = litter.network("kl-e2e");
    host.write_template(kl::test::test_image(), network);
    // The adopted container's password was kept in the secret store, its
    // log level in the record itself.
    const std::string secret = "s3cr3t-kept-pw";
    // The file carries the variable's name and lies under the instance's uid; this is where the
    // value comes from when the record holds null for that key.
    kl::test::write_text(host.dir / "secrets" / kUid / "secrets" / "DB_PASSWORD", secret);
    // DB_PASSWORD has a null value, which sends the lookup to the secret store, while LOG_LEVEL
    // carries its value in the record. The container has the uid as its name, so the adoption
    // conflict of the earlier test does not arise.
    kl::test::write_text(host.adopted / (kUid + ".json"),
                         ordered_json{{"uid", kUid},
                                      {"container", kUid},
                                      {"class", "application"},
                                      {"species", "e2e"},
                                      {"version", "1"},
                                      {"network", network},
                                      {"adopted_at", "2026-01-01T00:00:00Z"},
                                      {"overrides",
                                       {{"volumes", ordered_json::array()},
                                        {"env", {{{"key", "DB_PASSWORD"}, {"value", nullptr}},
                                                 {{"key", "LOG_LEVEL"}, {"value", "debug"}}}},
                                        {"networks", ordered_json::array()},
                                        {"image_repo", nullptr},
                                        {"image_tag", nullptr}}}}
                             .dump());

    auto r = host.plan();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    // The value is there, masked; the record's own value as it is.
    EXPECT_THAT(r.out, HasSubstr("  \"env\": {\n    \"DB_PASSWORD\": \"***\",\n    \"LOG_LEVEL\": \"debug\"\n  },\n"));
    // The mask goes through the same quoting as a real value: asterisks are outside the bare set,
    // so it is quoted, while debug stays as it is.
    EXPECT_THAT(r.out, HasSubstr("\n  -e DB_PASSWORD='***' \\\n  -e LOG_LEVEL=debug \\\n"));

    // Checks both streams in the machine formats as well, since these print an envelope instead of
    // the text report and the masking has to hold there too.
    for (const char* format : {"json", "yaml"}) {
        SCOPED_TRACE(format);
        r = host.plan({"-o", format});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    }
    r = host.plan({"-o", "json"});
    const auto envelope = ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], true) << r.out;
}

TEST_F(DeployPlanNoTraefikStandin, TheRecordedSpecHashIsTheDigestOfThePrintedSpec) {
    // A worker idling on the test image: the applying run goes to its end.
    kl::test::write_text(host.templates / "idle.yaml",
                         "spec: \"3\"\n"
                         "identity: {slug: idle, name: Idle, archetype: worker, app_version: '1', family: tools,\n"
                         "           links: {repo: 'https://github.com/me/idle'}}\n" +
                             kl::test::idle_worker_template_body(litter.network("kl-idle")) +
                             "storage:\n"
                             "  - {id: data, kind: volume, mount: /data}\n");
    const std::string uid = litter.instance("idle");
    // Runs the binary without plan()'s check for unchanged files, because the second call applies
    // and is meant to write. Both calls share every other argument, so the printed spec and the
    // recorded one describe the same deploy.
    const auto deploy = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"deploy", "--species", "idle", "--instance-uid", uid, "--templates-dir",
                                      host.templates.string(), "--offline"};
        args.insert(args.end(), more.begin(), more.end());
        return run_kestrolane(args, host.env);
    };
    auto r = deploy({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The spec follows the preflight's finding lines.
    const std::size_t spec_start = r.out.find("\n{\n");
    // The search needs a line break before the opening brace, which the offline warning supplies.
    // If the spec ever came first, this would stop the test before a wrong position is used below.
    ASSERT_NE(spec_start, std::string::npos) << r.out;
    // Skips the line break in front of the brace and ends at the closing brace. With that break at
    // 100 and the marker at 900, it takes 799 characters, from 101 to 899.
    const std::string printed = r.out.substr(spec_start + 1, r.out.find("\n\nWOULD RUN:\n") - spec_start - 1);
    // The ordered type keeps the keys as they were printed; the default JSON type would sort them
    // and give another digest. dump() without an indent writes the compact form, and the hash is
    // taken over that, not over the indented text on screen.
    const std::string compact = ordered_json::parse(printed).dump();

    r = deploy({"--apply"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The manifest lies under KESTROLANE_HOME, in a directory named after the uid. A committed
    // first deploy is also its own last good one, so both hashes must agree.
    const auto record = ordered_json::parse(kl::read_file(host.dir / "home" / "manifests" / uid / "deploy.json"));
    EXPECT_EQ(record["rendered_spec_hash"], "sha256:" + kl::sha256_hex(compact));
    EXPECT_EQ(record["last_good"]["rendered_spec_hash"], record["rendered_spec_hash"]);
    EXPECT_EQ(record["state"], "COMMITTED");
    for (const auto& effect : record["side_effects"])
        EXPECT_NE(effect["kind"], "acme_backup") << "only a network appliance takes an ACME copy";
}

// An applying deploy of the network appliance while Traefik runs keeps a
// copy of its ACME store with the copy's digest beside it, and the record
// names the copy; when a pre_deploy hook empties the live store, container
// creation puts the copy back before the new container starts.
TEST(DeployApplyTraefikStandin, ANetworkApplianceKeepsACopyOfTheAcmeStore) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    PlanHost host;
    const fs::path store_dir = host.dir / "letsencrypt";
    if (!kl::test::start_traefik_standin(litter, store_dir)) return;  // port 80 taken: skipped
    const auto cert = kl::test::make_test_cert("edge.example.com", kl::test::utc(2026, 1, 1), kl::test::utc(2027, 1, 1));
    const std::string store =
        kl::test::acme_store_text({{"le", {{"edge.example.com", {}, cert.cert_pem, cert.key_pem}}}});
    kl::test::write_text(store_dir / "acme.json", store);
    // The one path that three parties use: the hook that empties the file, the correction that
    // names its target, and the final comparison of its bytes.
    const std::string live = (store_dir / "acme.json").string();
    // The appliance's provider needs an engine socket to talk to: a socket
    // of the test's own stands in for it.
    const fs::path socket_path = host.dir / "engine.sock";
    // bind() creates the socket file, and closing the descriptor does not remove it. Nothing
    // listens on it, so it can be mounted as a bind source but accepts no connection.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array; snprintf limits the copy to its size and writes the closing
    // zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    // In the hook, sh -c takes the argument after the script as $0, so the path reaches the shell
    // as data and needs no quoting inside the script. The colon does nothing, and the redirection
    // cuts the file to zero bytes.
    kl::test::write_text(host.templates / "edge.yaml",
                         "spec: \"3\"\n"
                         "identity: {slug: edge, name: Edge, archetype: network_appliance, app_version: '1',\n"
                         "           family: proxy, links: {repo: 'https://github.com/me/edge'}}\n" +
                             kl::test::idle_worker_template_body(litter.network("kl-edge"), "  cap_add: [NET_ADMIN]\n") +
                             "storage:\n"
                             "  - {id: engine, kind: bind, host_path: '" + socket_path.string() +
                             "', mount: /var/run/docker.sock}\n"
                             "lifecycle:\n"
                             "  pre_deploy:\n"
                             "    - {id: wipe, action: shell, command: [sh, -c, ': > \"$0\"', '" + live + "']}\n");
    const std::string uid = litter.instance("edge");

    auto r = run_kestrolane({"deploy", "--species", "edge", "--instance-uid", uid, "--templates-dir",
                             host.templates.string(), "--offline", "--apply", "-o", "json"},
                            host.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto envelope = ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], true) << r.out;

    const fs::path instance = host.dir / "home" / "manifests" / uid;
    const auto record = ordered_json::parse(kl::read_file(instance / "deploy.json"));
    // Indexed by kind so that single effects can be looked up; if a kind occurs twice, the later
    // entry replaces the earlier one.
    std::map<std::string, ordered_json> effects;
    for (const auto& effect : record["side_effects"]) effects[effect["kind"]] = effect;
    // Has to come before the lookup: operator[] would insert a null entry for a missing kind, and
    // reading its id as a string would then throw instead of failing with the record printed.
    ASSERT_TRUE(effects.count("acme_backup")) << record.dump();
    const auto& backup = effects["acme_backup"];
    EXPECT_EQ(backup["created_this_run"], true);
    const fs::path snapshot = backup["id"].get<std::string>();
    EXPECT_EQ(snapshot.parent_path(), instance / "acme-snapshots");
    // The suffix must be a positive whole number without a leading zero: acme.json.17 matches,
    // acme.json.0 and acme.json.017 do not.
    EXPECT_THAT(snapshot.filename().string(), testing::MatchesRegex("acme\\.json\\.[1-9][0-9]*"));
    // Compared with the text written at the start, not with the live file. Since the hook empties
    // the live store during the same run, a copy taken after the hook would be empty and fail
    // here.
    EXPECT_EQ(kl::read_file(snapshot), store);
    // The file beside the copy holds the hex digest alone, with no file name and no line break,
    // and without the sha256: prefix that the spec hash carries.
    EXPECT_EQ(kl::read_file(snapshot.string() + ".sha256"), kl::sha256_hex(store));
    EXPECT_EQ(record["state"], "COMMITTED");

    // The hook emptied the live store; the copy was put back, once.
    ASSERT_TRUE(effects.count("acme_restore")) << record.dump();
    // The restore names the same copy the backup recorded, and the live file has its first bytes
    // again even though the hook emptied it in between.
    EXPECT_EQ(effects["acme_restore"]["id"], snapshot.string());
    EXPECT_EQ(kl::read_file(live), store);
    // The envelope may list other corrections too, so those of this code are picked out first. The
    // ASSERT guards front(), which must not be called on an empty vector.
    std::vector<ordered_json> restores;
    for (const auto& correction : envelope["data"]["auto_corrections"])
        if (correction["code"] == "acme_store_restore") restores.push_back(correction);
    ASSERT_FALSE(restores.empty()) << envelope["data"].dump();
    EXPECT_EQ(restores.front()["target"], live);
    EXPECT_EQ(restores.front()["outcome"], "fixed");
    EXPECT_EQ(restores.front()["attempts"], 1);
}

}  // namespace
