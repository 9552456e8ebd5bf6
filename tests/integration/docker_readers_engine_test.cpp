// Readers of Docker's answers on the private engine, through the Engine API
// and through the command line: one host gives one answer whichever
// back-end asked (listed labels, volume sizes and mount points, the proxy's
// socket and the routers of labelled containers, a container's facts).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "deploy/readiness/gates.hpp"
#include "docker/api.hpp"
#include "docker/container_document.hpp"
#include "deploy/readiness_fakes.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

using kl::docker::Backend;

class DockerReaders : public ::testing::TestWithParam<Backend> {
protected:
    // Runs `args` (docker run/create arguments after the name) and returns
    // the container's name.
    std::string run(const std::string& stem, const std::vector<std::string>& args) {
        const std::string name = litter.container(stem);
        std::vector<std::string> all = {"run", "-d", "--name", name};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = docker_cmd(all);
        EXPECT_TRUE(r.success()) << r.err;
        return name;
    }

    // A running container with labels the command line refuses to give (a
    // blank around a key), created through the Engine API.
    std::string run_with_labels(const std::string& stem, const nlohmann::json& labels) {
        const std::string name = litter.container(stem);
        auto engine = kl::docker::api::Engine::open();
        const nlohmann::json body = {
            {"Image", test_image()}, {"Cmd", {"sleep", "600"}}, {"Labels", labels}};
        engine.post("/containers/create", "name=" + name, body.dump());
        engine.post("/containers/" + name + "/start");
        return name;
    }

    EngineLitter litter;
    BackendRuntime runtime{GetParam()};
};

// Labels as `docker ps` prints them: keys and values trimmed, a value cut at
// its first comma. A blank value is empty, so it counts as absent where
// rules ask for a non-empty one (gc's managed-by and spec).
TEST_P(DockerReaders, ListingsReadLabelsAlike) {
    const std::string uid = litter.instance("rdl");
    const std::string name =
        run("kl-rd-labels", {"--label", "qvr.labels/uid= " + uid + " ", "--label", "qvr.labels/spec= ", "--label",
                             "qvr.labels/managed-by= ", "--label", "net=one,two", "--label", "qvr.labels/asset_class=x",
                             test_image(), "sleep", "600"});
    const std::map<std::string, std::string> want = {{"qvr.labels/uid", uid},
                                                     {"qvr.labels/spec", ""},
                                                     {"qvr.labels/managed-by", ""},
                                                     {"net", "one"},
                                                     {"qvr.labels/asset_class", "x"}};

    const auto every = runtime->list_containers(std::nullopt);
    const auto row = std::find_if(every.begin(), every.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(row, every.end());
    EXPECT_EQ(row->labels, want);
    EXPECT_EQ(row->state, "running");

    // Docker's filter compares the value as the engine holds it: the
    // trimmed value lists nothing, and a filtered listing reads alike.
    EXPECT_TRUE(runtime->list_containers("qvr.labels/uid=" + uid).empty());
    const auto by_key = runtime->list_containers("qvr.labels/uid");
    const auto keyed = std::find_if(by_key.begin(), by_key.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(keyed, by_key.end());
    EXPECT_EQ(keyed->labels, want);

    std::optional<kl::docker::ListedContainer> listed;
    runtime->list_running_with_label("qvr.labels/asset_class", [&](const kl::docker::ListedContainer& c) {
        if (c.name == name) listed = c;
    });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->labels, want);
}

// A volume's size from Docker's disk-usage report, by its whole name: its
// own entry of the report's volumes, never a field of another line of the
// printed report that holds the name (here a container's, named after it).
TEST_P(DockerReaders, VolumeSizesByWholeName) {
    const std::string volume = litter.volume("kl-rd-size");
    const std::string longer = litter.volume("kl-rd-size");  // another volume, its own size
    for (const auto& [v, bytes] : {std::pair{volume, "12345"}, std::pair{longer, "5"}})
        ASSERT_TRUE(docker_cmd({"run", "--rm", "-v", v + ":/d", test_image(), "sh", "-c",
                                std::string("head -c ") + bytes + " /dev/zero > /d/f"})
                        .success());
    const std::string user = volume + "-user";
    litter.also_container(user);
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", user, "-v", volume + ":/d", test_image(), "sleep", "3600"})
                    .success());
    const auto sizes = runtime->volume_sizes();
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->at(volume), "12.35kB");
    EXPECT_EQ(sizes->at(longer), "5B");
    EXPECT_FALSE(sizes->count(volume.substr(0, volume.size() - 1)));
}

// A volume's mount point as `volume inspect --format {{.Mountpoint}}` prints
// it; a volume the engine does not have, or a name that is no name, has
// none.
TEST_P(DockerReaders, VolumeMountpointsAsDockerGivesThem) {
    const std::string volume = litter.volume("kl-rd-mount");
    ASSERT_TRUE(docker_cmd({"volume", "create", volume}).success());
    const std::string where = docker_inspect(volume, "{{.Mountpoint}}");
    ASSERT_FALSE(where.empty());
    EXPECT_EQ(runtime->volume_mountpoint(volume), where);
    EXPECT_EQ(runtime->volume_mountpoint(volume + "-gone"), "");
    EXPECT_EQ(runtime->volume_mountpoint("--format"), "");
}

// The proxy's gate: an image without a shell (here: no shell on its PATH)
// has its exec refused, and the socket's mount decides; the routers of
// other containers enabled with exactly "true" are probed, a rule naming
// two hosts in one matcher gives neither (its comma cuts it), and a router
// key with a blank around it is no router key.
TEST_P(DockerReaders, ProviderGateOnAProxyWithoutAShell) {
    TempDir files;
    write_text(files / "sock", "");
    const std::string suffix = litter.instance("rdp");
    const std::vector<std::string> no_shell = {"-e", "PATH=/nowhere", test_image(), "/bin/sleep", "600"};
    std::vector<std::string> with_socket = {"-v", (files / "sock").string() + ":/var/run/docker.sock"};
    with_socket.insert(with_socket.end(), no_shell.begin(), no_shell.end());
    const std::string proxy = run("kl-rd-proxy", with_socket);
    const std::string bare = run("kl-rd-bare", no_shell);
    run("kl-rd-web", {"--label", "traefik.enable=true", "--label",
                      "traefik.http.routers.w.rule=Host(`web-" + suffix + ".example`)", test_image(), "sleep", "600"});
    run("kl-rd-pad", {"--label", "traefik.enable= true", "--label",
                      "traefik.http.routers.p.rule=Host(`pad-" + suffix + ".example`)", test_image(), "sleep", "600"});
    run("kl-rd-two", {"--label", "traefik.enable=true", "--label",
                      "traefik.http.routers.t.rule=Host(`first-" + suffix + ".example`,`second-" + suffix + ".example`)",
                      test_image(), "sleep", "600"});
    // A router key with a blank around it names no router.
    run_with_labels("kl-rd-blank", {{"traefik.enable", "true"},
                                    {" traefik.http.routers.g.rule", "Host(`lead-" + suffix + ".example`)"},
                                    {"traefik.http.routers.k.rule ", "Host(`trail-" + suffix + ".example`)"}});

    FakeCurl curl("printf 200");
    FakeTime time;
    kl::deploy::ProbeSettings settings = kl::deploy::ProbeSettings::defaults();
    settings.ingress_wait_secs = 3;
    kl::deploy::ReadinessTarget target;
    target.archetype = kl::playbook::v3::Archetype::network_appliance;

    target.container = proxy;
    const auto served = kl::deploy::provider_alive_gate(target, settings, time.env(*runtime));
    EXPECT_EQ(served.status, kl::deploy::GateStatus::ok) << served.actual << " " << served.evidence;
    EXPECT_EQ(served.expected, "router de container rotulado servido em :80");
    const std::string probed = curl.log();
    EXPECT_NE(probed.find("web-" + suffix + ".example"), std::string::npos) << probed;
    EXPECT_EQ(probed.find("pad-" + suffix), std::string::npos) << probed;
    EXPECT_EQ(probed.find("first-" + suffix), std::string::npos) << probed;
    EXPECT_EQ(probed.find("second-" + suffix), std::string::npos) << probed;
    EXPECT_EQ(probed.find("lead-" + suffix), std::string::npos) << probed;
    EXPECT_EQ(probed.find("trail-" + suffix), std::string::npos) << probed;

    target.container = bare;
    const auto missing = kl::deploy::provider_alive_gate(target, settings, time.env(*runtime));
    EXPECT_EQ(missing.status, kl::deploy::GateStatus::failed);
    EXPECT_EQ(missing.actual, "socket ausente ou sem permissão");
    EXPECT_EQ(missing.evidence, "providers.docker não consegue abrir o socket — nada será descoberto");
}

// A container's environment and labels are read whole: a PEM value and a
// label of several lines stay one entry each, as the engine holds them; a
// container no one has gives none.
TEST_P(DockerReaders, EnvironmentAndLabelsAreReadWhole) {
    const std::string pem = "-----BEGIN KEY-----\nMIIBOgIBAAJBAK=\nowner=eve\n-----END KEY-----\n";
    const std::string name = litter.container("kl-rd-env");
    auto engine = kl::docker::api::Engine::open();
    const nlohmann::json body = {{"Image", test_image()},
                                 {"Cmd", {"sleep", "600"}},
                                 {"Env", {"CERT=" + pem, "DSN=a=b c"}},
                                 {"Labels", {{"note", "line one\nowner=eve"}, {"rule", "Host(`a`)&&x=y"}}}};
    engine.post("/containers/create", "name=" + name, body.dump());

    const auto read = runtime->container_environment(name);
    ASSERT_TRUE(read);
    EXPECT_NE(std::find(read->env.begin(), read->env.end(), "CERT=" + pem), read->env.end());
    EXPECT_NE(std::find(read->env.begin(), read->env.end(), "DSN=a=b c"), read->env.end());
    EXPECT_EQ(std::count_if(read->env.begin(), read->env.end(),
                            [](const std::string& e) { return e.find("owner=") != std::string::npos; }),
              1);
    EXPECT_EQ(read->labels, (std::map<std::string, std::string>{{"note", "line one\nowner=eve"},
                                                                {"rule", "Host(`a`)&&x=y"}}));
    EXPECT_EQ(runtime->container_environment(name + "-gone"), std::nullopt);
}

// The runtime of one back-end, each of its calls of Docker counted: the
// docker runs through a wrapper that notes each one, the Engine API's
// requests through a relay that notes them.
class CountedRuntime {
public:
    explicit CountedRuntime(Backend backend) {
        if (backend == Backend::command_line) {
            write_text(bin_ / "docker", "#!/bin/sh\necho >> '" + (bin_ / "runs").string() + "'\nDOCKER_HOST='" +
                                            docker_host() + "' exec docker \"$@\"\n");
            std::filesystem::permissions(bin_ / "docker", std::filesystem::perms::owner_all);
            program_.emplace("KESTROLANE_DOCKER_BIN", (bin_ / "docker").string());
        } else {
            relay_.emplace();
            host_.emplace("DOCKER_HOST", relay_->docker_host());
        }
        runtime_ = kl::docker::open_runtime();
        if (runtime_->backend() != backend) throw std::logic_error("the runtime chose the other back-end");
    }
    kl::docker::Runtime* operator->() { return runtime_.get(); }
    std::size_t calls() const {
        if (relay_) return relay_->requests().size();
        const std::string runs = kl::read_file_if_exists(bin_ / "runs").value_or("");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }

private:
    TempDir bin_;
    std::optional<EngineRelay> relay_;
    std::optional<ScopedEnv> program_, host_;
    std::unique_ptr<kl::docker::Runtime> runtime_;
};

// Each fact of a container (its state, owner, image id, mounts,
// environment, diagnosis, whole document) is read from the one inspect that
// resolves its name exactly: one call of Docker each, never a resolution and
// then a reading. Values are read whole: an environment value and a command
// argument holding line breaks stay one each. A prefix of its id, which the
// engine would read as the container, names none, at the same cost.
TEST_P(DockerReaders, EachFactOfAContainerIsOneInspect) {
    const std::string pem = "-----BEGIN KEY-----\nMIIBOgIBAAJBAK=\nowner=eve\n-----END KEY-----\n";
    const std::string uid = litter.instance("rd-facts");
    const std::string volume = litter.volume("kl-rd-facts");
    const std::string name = litter.container("kl-rd-facts");
    auto engine = kl::docker::api::Engine::open();
    const nlohmann::json body = {
        {"Image", test_image()},
        {"Cmd", {"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait\n# a second line"}},
        {"Env", {"CERT=" + pem}},
        {"Labels", {{"qvr.labels/uid", uid}}},
        {"HostConfig", {{"Mounts", {{{"Type", "volume"}, {"Source", volume}, {"Target", "/data"}}}}}}};
    engine.post("/containers/create", "name=" + name, body.dump());
    engine.post("/containers/" + name + "/start");
    const std::string id = docker_inspect(name, "{{.Id}}");
    const std::string image_id = docker_inspect(name, "{{.Image}}");

    CountedRuntime docker(GetParam());
    const auto counted = [&](const char* what, const auto& call) {
        SCOPED_TRACE(what);
        const std::size_t before = docker.calls();
        call();
        // Asked now, and once.
        EXPECT_EQ(docker.calls() - before, 1u);
    };
    for (const std::string& reference : {name, id}) {
        SCOPED_TRACE(reference);
        counted("state", [&] {
            const auto state = docker->container_state(reference);
            EXPECT_EQ(state.presence, kl::docker::Presence::present);
            EXPECT_EQ(state.status, "running");
            EXPECT_EQ(state.id, id);
        });
        counted("owner", [&] {
            EXPECT_EQ(docker->container_owner(reference), (kl::docker::ContainerOwner{id, true, uid}));
        });
        counted("image id", [&] { EXPECT_EQ(docker->container_image_id(reference), image_id); });
        counted("mounts", [&] {
            EXPECT_EQ(docker->container_mounts(reference),
                      (std::vector<kl::docker::ContainerMount>{{"volume", volume, "/data", true}}));
        });
        counted("environment", [&] {
            const auto environment = docker->container_environment(reference);
            ASSERT_TRUE(environment);
            EXPECT_NE(std::find(environment->env.begin(), environment->env.end(), "CERT=" + pem), environment->env.end());
            EXPECT_EQ(std::count_if(environment->env.begin(), environment->env.end(),
                                    [](const std::string& e) { return e.find("owner=") != std::string::npos; }),
                      1);
        });
        counted("diagnosis", [&] {
            const auto d = docker->diagnose_container(reference);
            EXPECT_EQ(d.status, "running");
            EXPECT_EQ(d.advice, "Container is running");
            EXPECT_FALSE(d.finished_at);
        });
        counted("document", [&] {
            const auto document = docker->inspect_container(reference);
            ASSERT_TRUE(document);
            EXPECT_EQ(document->id(), id);
            EXPECT_EQ(document->name(), name);
            EXPECT_EQ(document->command(), (std::vector<std::string>{
                                               "sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait\n# a second line"}));
        });
    }

    const std::string prefix = id.substr(0, 12);
    counted("state of a prefix",
            [&] { EXPECT_EQ(docker->container_state(prefix).presence, kl::docker::Presence::absent); });
    counted("owner of a prefix", [&] { EXPECT_EQ(docker->container_owner(prefix), std::nullopt); });
    counted("environment of a prefix", [&] { EXPECT_EQ(docker->container_environment(prefix), std::nullopt); });
    counted("document of a prefix", [&] { EXPECT_EQ(docker->inspect_container(prefix), nullptr); });
}

// The proxy lookups' listings read as `docker ps` prints them, linked
// containers included: a container shows its own name alone (not the names
// other containers' links give it) and a 12-character id.
TEST_P(DockerReaders, ProxyListingsShowWhatDockerPsShows) {
    const std::string label = "kl-test-ps=" + litter.container("ps-label");
    const std::string proxy = run("ps-proxy", {"--label", label, test_image(), "sleep", "600"});
    const std::string linker =
        run("ps-linker", {"--label", label, "--link", proxy + ":alias", test_image(), "sleep", "600"});
    const auto ours = [&](const std::string& lines) {
        std::vector<std::string> kept;
        std::size_t start = 0;
        while (start < lines.size()) {
            std::size_t nl = lines.find('\n', start);
            std::string line = lines.substr(start, nl - start);
            start = nl == std::string::npos ? lines.size() : nl + 1;
            if (line.find(proxy) != std::string::npos || line.find(linker) != std::string::npos) kept.push_back(line);
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    };
    const auto names_and_images = runtime->running_names_and_images();
    ASSERT_TRUE(names_and_images.success) << names_and_images.err;
    const auto docker_names = docker_program({"ps", "--format", "{{.Names}}\t{{.Image}}"});
    EXPECT_EQ(ours(names_and_images.out), ours(docker_names.out));
    EXPECT_EQ(ours(names_and_images.out),
              (std::vector<std::string>{linker + "\t" + test_image(), proxy + "\t" + test_image()}));  // sorted

    const auto rows = runtime->running_containers_json(label);
    ASSERT_TRUE(rows.success) << rows.err;
    std::map<std::string, std::string> id_of;
    for (const std::string& line : ours(rows.out)) {
        const auto row = nlohmann::json::parse(line);
        id_of[row["Names"].get<std::string>()] = row["ID"].get<std::string>();
    }
    const auto docker_rows = docker_program({"ps", "--filter", "label=" + label, "--format", "{{.Names}} {{.ID}}"});
    std::map<std::string, std::string> docker_id_of;
    for (const std::string& line : ours(docker_rows.out))
        docker_id_of[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    EXPECT_EQ(id_of, docker_id_of);
    EXPECT_EQ(id_of.size(), 2u);
    EXPECT_EQ(id_of[proxy].size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, DockerReaders, ::testing::Values(Backend::engine_api, Backend::command_line),
                         [](const auto& info) {
                             return info.param == Backend::engine_api ? std::string("EngineApi")
                                                                      : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
