// Creating a rendered spec's container: the leftover, the network
// auto-correction and its entries, the order of docker's steps; and the
// text a plan shows for it.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/containers/creation.hpp"
#include "docker/runtime.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using Args = std::vector<std::string>;
using corrections::AutoCorrection;
using corrections::AutoCorrectionOutcome;

// Checks how a ContainerSpec is shown as text and how it becomes a running container. The
// parameterised tests apply a change to base_spec(), render it with and without the WOULD RUN part
// and compare the whole text. The creation tests call create_and_start_container, first over
// FakeDocker, which records calls and injects failures, then over the runtime from
// docker::open_runtime() with a ScriptedDocker shell script behind it, which shows the exact
// command lines. Auto-corrections collect in a list outside the runtime objects, so the creation
// tests share a fixture that drains it around each test.
ContainerSpec base_spec() {
    ContainerSpec s;
    s.image = "app:1";
    s.name = "inst-web";
    s.restart_policy = "unless-stopped";
    return s;
}

struct TextCase {
    const char* label;
    // Applied to a fresh base_spec(), so a case states just its differences; the restart policy
    // has to be reset explicitly to disappear from the text.
    std::function<void(ContainerSpec&)> change;
    const char* would_run;  // the text after the JSON and its empty line
    // GoogleTest finds this friend through the argument type and prints the label for a parameter;
    // without it a failing case would be shown as raw bytes.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }
};

class WouldRunText : public ::testing::TestWithParam<TextCase> {};

// The expected JSON is built with container_spec_json itself, so this test pins down not the JSON
// but what surrounds it: nothing more without the plan flag, and an empty line, the heading and
// the commands with it.
TEST_P(WouldRunText, ShowsTheCommandTheSpecStandsFor) {
    kl::test::ScopedEnv no_colour("NO_COLOR", "1");
    auto spec = base_spec();
    GetParam().change(spec);
    // The spec is masked here by hand, while rendered_spec_text receives the unmasked spec and the
    // list of secrets. The two agree only if the renderer masks as well.
    const std::string json = container_spec_json(masked_spec(spec, {"hunter22"}), true) + "\n";
    EXPECT_EQ(rendered_spec_text(spec, false, {"hunter22"}), json);
    EXPECT_EQ(rendered_spec_text(spec, true, {"hunter22"}), json + "\nWOULD RUN:\n" + GetParam().would_run);
}

// These texts fix the order of the options, the quoting and the split into several commands. An
// option without a value to show is left out entirely, so the minimal case ends up with just the
// name and the image.
INSTANTIATE_TEST_SUITE_P(
    Plan, WouldRunText,
    ::testing::Values(
        TextCase{"minimal", [](ContainerSpec& s) { s.restart_policy.reset(); },
                 "docker run -d \\\n"
                 "  --name inst-web \\\n"
                 "  app:1\n"},
        TextCase{"networks_env_labels_health_entrypoint",
                 [](ContainerSpec& s) {
                     // Of several networks the first goes into docker run as --network front; back
                     // and db follow as separate docker network connect lines. The aliases set
                     // below do not appear in this text.
                     s.networks = {"front", "back", "db"};
                     s.network_aliases = {{"front", {"web"}}, {"back", {"api"}}};
                     s.ip = "10.213.1.5";
                     s.dns = {"1.1.1.1", "9.9.9.9"};
                     // The values cover the quoting rules: an empty value stays bare as EMPTY=, a
                     // blank calls for single quotes, and a quote inside becomes '\'' so that the
                     // shell joins the pieces again. The secret is masked inside a longer value,
                     // so x-hunter22-y becomes x-***-y, while a URL needs no quotes.
                     s.env = {{"EMPTY", ""}, {"GREETING", "a b"}, {"QUOTE", "it's"}, {"TOKEN", "x-hunter22-y"},
                              {"URL", "http://h:80/p"}};
                     s.labels = {{"qvr.labels/uid", "u1"}, {"traefik.http.routers.r.rule", "Host(`a.example`)"}};
                     s.volumes = {"/srv/data:/data", "cache:/cache:ro"};
                     s.tmpfs = {"/run:size=64m"};
                     s.user = "1000:1000";
                     s.cap_add = {"NET_ADMIN"};
                     // Read as pairs of flag and value. The final --lone has no partner and is
                     // missing from the expected text.
                     s.health_flags = {"--health-cmd", "wget -q http://localhost/", "--health-retries", "3", "--lone"};
                     s.ports = {"53:53/udp"};
                     // Docker's --entrypoint takes a single executable, so /bin/sh goes there and
                     // -c moves behind the image, ahead of the words of the command.
                     s.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
                     s.command = std::vector<std::string>{"exec app --flag", "plain"};
                 },
                 "docker run -d \\\n"
                 "  --name inst-web \\\n"
                 "  --restart unless-stopped \\\n"
                 "  --network front \\\n"
                 "  --ip 10.213.1.5 \\\n"
                 "  --dns 1.1.1.1 \\\n"
                 "  --dns 9.9.9.9 \\\n"
                 "  -e EMPTY= \\\n"
                 "  -e GREETING='a b' \\\n"
                 "  -e QUOTE='it'\\''s' \\\n"
                 "  -e TOKEN='x-***-y' \\\n"
                 "  -e URL=http://h:80/p \\\n"
                 "  --label qvr.labels/uid=u1 \\\n"
                 "  --label traefik.http.routers.r.rule='Host(`a.example`)' \\\n"
                 "  -v /srv/data:/data \\\n"
                 "  -v cache:/cache:ro \\\n"
                 "  --tmpfs /run:size=64m \\\n"
                 "  --user 1000:1000 \\\n"
                 "  --cap-add NET_ADMIN \\\n"
                 "  --health-cmd 'wget -q http://localhost/' \\\n"
                 "  --health-retries 3 \\\n"
                 "  -p 53:53/udp \\\n"
                 "  --entrypoint /bin/sh \\\n"
                 "  app:1 \\\n"
                 "  -c \\\n"
                 "  'exec app --flag' \\\n"
                 "  plain\n"
                 "docker network connect back inst-web\n"
                 "docker network connect db inst-web\n"},
        TextCase{"host_mode",
                 [](ContainerSpec& s) {
                     // With host mode the networks, address, DNS servers and ports set below all
                     // vanish from the command, and no network connect line follows.
                     s.network_mode = "host";
                     s.networks = {"front", "back"};
                     s.ip = "10.0.0.9";
                     s.dns = {"1.1.1.1"};
                     s.ports = {"8080:8080"};
                     s.user = "app user";
                     // An entrypoint that is set but empty is a different value from an unset one;
                     // it must neither produce an --entrypoint option nor be read for a first
                     // element.
                     s.entrypoint = std::vector<std::string>{};
                 },
                 "docker run -d \\\n"
                 "  --name inst-web \\\n"
                 "  --restart unless-stopped \\\n"
                 "  --network host \\\n"
                 "  --user 'app user' \\\n"
                 "  app:1\n"},
        TextCase{"bridge_mode_with_networks",
                 [](ContainerSpec& s) {
                     // Bridge mode takes the place of the first network: front is not mentioned at
                     // all, back is still connected afterwards, and unlike in host mode the port
                     // mapping stays.
                     s.network_mode = "bridge";
                     s.networks = {"front", "back"};
                     s.ports = {"8080:8080"};
                 },
                 "docker run -d \\\n"
                 "  --name inst-web \\\n"
                 "  --restart unless-stopped \\\n"
                 "  --network bridge \\\n"
                 "  -p 8080:8080 \\\n"
                 "  app:1\n"
                 "docker network connect back inst-web\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WouldRunHeading, IsBoldYellowWithColour) {
    kl::test::ScopedEnv colour("NO_COLOR", std::nullopt);
    const std::string text = rendered_spec_text(base_spec(), true, {});
    // The escape sequences are bold followed by yellow. Looking for the heading alone keeps the
    // test independent of the JSON in front of it.
    EXPECT_NE(text.find("\x1b[1m\x1b[33mWOULD RUN:"), std::string::npos) << text;
}

// Draining on both sides keeps entries of other tests out of the comparisons here and leaves none
// behind for tests that follow in the same process.
class NetworkCorrection : public ::testing::Test {
protected:
    void SetUp() override { corrections::drain_auto_corrections(); }
    void TearDown() override { corrections::drain_auto_corrections(); }
};

// A network that is there is recorded too, as not_needed with 0 attempts, while the missing one is
// created and recorded as fixed with 1 attempt. The entries follow the order of spec.networks.
TEST_F(NetworkCorrection, EveryNetworkLeavesOneEntry) {
    kl::test::FakeDocker docker;
    docker.with_network("front");
    auto spec = base_spec();
    spec.networks = {"front", "back"};
    spec.network_aliases = {{"back", {"api", "v1"}}};
    auto created = create_and_start_container(docker, spec);
    // Lists what this call had to create, so front is absent although the container is attached to
    // it.
    EXPECT_EQ(created.created_networks, (Args{"back"}));
    EXPECT_FALSE(created.container_id.empty());
    EXPECT_EQ(corrections::drain_auto_corrections(),
              (std::vector<AutoCorrection>{{"network_missing", "front", AutoCorrectionOutcome::not_needed, 0, ""},
                                           {"network_missing", "back", AutoCorrectionOutcome::fixed, 1, ""}}));
    EXPECT_EQ(docker.count("create_network"), 1u);
    EXPECT_EQ(docker.count("connect_network inst-web"), 0u);
    auto calls = docker.calls();
    // The recorded call names the network, then the container, then the aliases, which shows that
    // both aliases of back reach the connection.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "connect_network back inst-web api v1"), calls.end());
    EXPECT_EQ(docker.containers().at("inst-web").status, "running");
    EXPECT_EQ(docker.containers().at("inst-web").networks, (Args{"front", "back"}));
}

// A container Docker created stays when its connection or its start is
// refused: stopped, under its name, for the operator to look at.
TEST_F(NetworkCorrection, ARefusedConnectionOrStartLeavesTheCreatedContainer) {
    // Both steps come after the creation, so the container already exists when the error is
    // raised. The loop variable is a std::string because it is joined to the expected message
    // below.
    for (const std::string step : {"connect_network", "start_container"}) {
        SCOPED_TRACE(step);
        kl::test::FakeDocker docker;
        // Both networks exist beforehand, which keeps the missing-network correction from creating
        // anything here.
        docker.with_network("front").with_network("back");
        docker.fail(step, kl::test::FakeDocker::Fault::error);
        auto spec = base_spec();
        spec.networks = {"front", "back"};
        EXPECT_EQ(kl::test::error_of([&] { create_and_start_container(docker, spec); }), "injected failure of " + step);
        ASSERT_EQ(docker.containers().count("inst-web"), 1u);
        EXPECT_EQ(docker.containers().at("inst-web").status, "created");
        // Neither way of removing a container may have been used; the status created above shows
        // that it did not get as far as running.
        EXPECT_EQ(docker.count("remove_failed_launch") + docker.count("force_remove"), 0u);
    }
}

TEST_F(NetworkCorrection, FailedFixStopsBeforeCreate) {
    kl::test::FakeDocker docker;
    docker.fail("create_network", kl::test::FakeDocker::Fault::error);
    auto spec = base_spec();
    spec.networks = {"back"};
    // The message carries the correction's code, the network it was for, the number of the attempt
    // and the cause reported by the runtime.
    EXPECT_EQ(kl::test::error_of([&] { create_and_start_container(docker, spec); }),
              "auto-correção `network_missing` falhou para `back`: fix falhou (tentativa 1): injected failure of "
              "create_network");
    EXPECT_EQ(docker.count("create_container"), 0u);
    // The entry is recorded even though the call ends in an exception, so the failed attempt can
    // still be reported.
    auto entries = corrections::drain_auto_corrections();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, AutoCorrectionOutcome::handler_failed);
}

TEST_F(NetworkCorrection, RaceAndReappearanceOnTheCommandLine) {
    // "network inspect" fails until $STATE/made exists, then answers the
    // network's id and name; "network create" answers "already exists" and,
    // for "ghost", never makes it. The container is there once created.
    kl::test::ScriptedDocker docker(R"sh(
case "$1 $2" in
'network inspect') [ -f "$STATE/made" ] || { echo 'Error: No such network: x' >&2; exit 1; }; printf 'f00d\t%s\n' "$6";;
'network create') [ "$3" = ghost ] && exit 0; touch "$STATE/made"; echo "Error response from daemon: network with name $3 already exists" >&2; exit 1;;
'inspect --type') [ -f "$STATE/created" ] && { printf 'c0ffee\t/inst-web\n'; exit 0; }; echo 'Error: No such object: inst-web' >&2; exit 1;;
'create --name') touch "$STATE/created"; echo c0ffee;;
esac
)sh");
    // The runtime is not handed the script object, so the ScriptedDocker above has to be set up
    // first and outlive it.
    auto runtime = docker::open_runtime();
    auto spec = base_spec();
    spec.networks = {"raced"};
    // The create command fails with "already exists", yet the marker is there when the network is
    // inspected again. The correction goes by that second look and counts as fixed, and raced is
    // listed among the created networks.
    EXPECT_EQ(create_and_start_container(*runtime, spec).created_networks, (Args{"raced"}));
    EXPECT_EQ(corrections::drain_auto_corrections().at(0).outcome, AutoCorrectionOutcome::fixed);

    // Clearing both markers brings the script back to its start: the network is missing again and
    // no container holds the name.
    std::filesystem::remove(docker.state() / "made");
    std::filesystem::remove(docker.state() / "created");
    // The opposite of the race: for ghost the create command exits with 0 but leaves no marker, so
    // the second inspect still fails. One fix that did not help ends the call instead of starting
    // another attempt.
    spec.networks = {"ghost"};
    EXPECT_EQ(kl::test::error_of([&] { create_and_start_container(*runtime, spec); }),
              "auto-correção `network_missing` falhou para `ghost`: condição reapareceu após 1 fix(es) — tratado como "
              "erro externo/de código, sem retry");
}

TEST_F(NetworkCorrection, StepsAndTheirArgumentsOnTheCommandLine) {
    // A stopped container of the name exists; every other step succeeds.
    // Asked for its whole document, the inspect answers the stopped one's;
    // asked for its id and name, those, and once the new one is created,
    // its own.
    kl::test::ScriptedDocker docker(R"sh(
case "$1" in
inspect) case "$4" in
  --) printf '[{"Id":"abc123","Name":"/inst-web","RestartCount":0,"State":{"Status":"exited","Running":false}}]\n';;
  *) if [ -f "$STATE/created" ]; then printf 'c0ffee\t/inst-web\n'; else printf 'abc123\t/inst-web\n'; fi;;
  esac;;
create) touch "$STATE/created"; echo c0ffee;;
esac
)sh");
    auto runtime = docker::open_runtime();
    auto spec = base_spec();
    spec.restart_policy.reset();
    // A network mode switches off the network check, so no network inspect or create may appear
    // among the calls. As in the plan text, the mode stands in for the first network, so a is not
    // connected while b and c are.
    spec.network_mode = "bridge";
    spec.networks = {"a", "b", "c"};
    spec.network_aliases = {{"c", {"x"}}};
    auto created = create_and_start_container(*runtime, spec);
    EXPECT_EQ(created.container_id, "c0ffee");
    EXPECT_TRUE(created.created_networks.empty());
    EXPECT_TRUE(corrections::drain_auto_corrections().empty());  // no network check with a network mode
    auto calls = docker.calls();
    // The name is resolved exactly before the question and the change: the
    // stopped container is read from the inspect that resolves its name and
    // removed by its id. The new one is connected and started by the id its
    // create answered, with nothing resolved again.
    ASSERT_EQ(calls.size(), 7u);
    // The script tells the two inspects apart by their fourth argument: here it is --, which asks
    // for the whole document, and in the next call it is --format, which asks for id and name.
    EXPECT_EQ(calls[0], (Args{"inspect", "--type", "container", "--", "inst-web"}));
    EXPECT_EQ(calls[1], (Args{"inspect", "--type", "container", "--format", "{{.Id}}\t{{.Name}}", "--", "inst-web"}));
    EXPECT_EQ(calls[2], (Args{"rm", "-f", "abc123"}));
    // The restart policy was reset above, so no --restart appears; --network carries the mode and
    // not a network of the spec.
    EXPECT_EQ(calls[3], (Args{"create", "--name", "inst-web", "--network", "bridge", "app:1"}));
    EXPECT_EQ(calls[4], (Args{"network", "connect", "b", "c0ffee"}));
    EXPECT_EQ(calls[5], (Args{"network", "connect", "--alias", "x", "c", "c0ffee"}));
    EXPECT_EQ(calls[6], (Args{"start", "c0ffee"}));
}

}  // namespace
}  // namespace kl::deploy
