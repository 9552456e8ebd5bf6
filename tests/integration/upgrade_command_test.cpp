// `upgrade` through the built program on the private engine: a deployment
// of a local manifest moved to the version a local server serves.
//
// The engine has no registry, so the program reaches it through the command
// line with a `docker` of the test's own that answers a pull of an image
// the engine already holds (its socket is hidden from the Engine API side).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <memory>
#include <csignal>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/files.hpp"
#include "core/waits.hpp"
#include "support/engine_client.hpp"
#include "docker/runtime.hpp"
#include "support/background_run.hpp"
#include "support/child.hpp"
#include "support/docker_engine_support.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/kill_moments.hpp"
#include "support/manifest_fixture.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

using kl::test::docker_cmd;
using kl::test::docker_inspect;
using kl::test::EngineLitter;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using nlohmann::json;
using testing::HasSubstr;

// Backup volumes are named by the program ("<volume>_backup_<time>").
struct BackupVolumes {
    std::string prefix;
    std::vector<std::string> names() const {
        std::istringstream in(docker_cmd({"volume", "ls", "-q", "--filter", "name=" + prefix}).out);
        std::vector<std::string> out;
        for (std::string v; in >> v;)
            if (v.rfind(prefix, 0) == 0) out.push_back(v);
        return out;
    }
    ~BackupVolumes() {
        for (const auto& v : names()) docker_cmd({"volume", "rm", "-f", v});
    }
};

struct UpgradeDeployment {
    EngineLitter litter;
    TempDir home, bind, bin;
    VornServer server;
    std::string uid = kl::test::unique_name("upg");
    std::string network = litter.network("upgnet");
    std::string volume = litter.volume("upgdata");
    std::string container = litter.container("upgapp");
    std::string new_image = litter.image("upgnext");
    int port = kl::test::free_port();
    std::map<std::string, std::string> env;
    BackupVolumes backups{volume + "_backup_"};

    UpgradeDeployment() {
        litter.also_container(container + "_old");
        const std::string image = kl::test::test_image();
        EXPECT_TRUE(docker_cmd({"tag", image, "alpine"}).success());
        kl::test::write_into_volume(volume, "f", "kept\n");
        write_text(bind / "app.conf", "x=1\n");
        std::vector<std::string> args = {"run", "-d", "--name", container, "--network", network, "-p",
                                         fmt::format("127.0.0.1:{}:53/udp", port), "-e", "SECRET=a=b c", "-l",
                                         "kl_uid=" + uid, "-l", "kl_template_version=1.0", "-l", "rule=Host(`a`)&&x=y",
                                         "-v", volume + ":/data", "-v", bind.path().string() + ":/etc/app:ro", image};
        args.insert(args.end(), kl::test::kIdleCommand.begin(), kl::test::kIdleCommand.end());
        auto run = docker_cmd(args);
        EXPECT_TRUE(run.success()) << run.err;
        // The next version keeps running: a command that ends at once would
        // be restarted by the policy and read as a restart loop.
        EXPECT_TRUE(docker_cmd({"commit", "--change", kl::test::kIdleCmdChange, container, new_image}).success());

        write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
        kl::test::write_manifest_fixture(home.path(), {.uid = uid,
                                                       .species = "upgspecies",
                                                       .container = container,
                                                       .image = image,
                                                       .network = network});
        serve(new_image);

        const std::string real_docker = ::access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker" : "docker";
        // With KL_HOLD naming a file, a container's creation waits while the
        // file is there. With KL_STALL naming a file, every inspect after a
        // container's start outlasts the program's time limit.
        // With KL_ARGV_LOG naming a file, every argv is logged there. With
        // KL_PULL_REFUSAL or KL_CREATE_REFUSAL set, a pull or a creation is
        // refused with that text as docker's error output.
        write_text(bin / "docker", "#!/bin/sh\nexport DOCKER_HOST=\"$KL_REAL_DOCKER_HOST\"\n"
                                   "[ -n \"$KL_ARGV_LOG\" ] && printf '%s\\n' \"$*\" >> \"$KL_ARGV_LOG\"\n"
                                   "if [ \"$1\" = pull ] && [ -n \"$KL_PULL_REFUSAL\" ]; then\n"
                                   "  printf '%s\\n' \"$KL_PULL_REFUSAL\" >&2; exit 1\nfi\n"
                                   "if [ \"$1\" = create ] && [ -n \"$KL_CREATE_REFUSAL\" ]; then\n"
                                   "  printf '%s\\n' \"$KL_CREATE_REFUSAL\" >&2; exit 1\nfi\n"
                                   "if [ \"$1\" = pull ]; then for last; do :; done\n"
                                   "  if " + real_docker + " image inspect \"$last\" >/dev/null 2>&1; then exit 0; fi\nfi\n"
                                   "if [ \"$1\" = create ] && [ -n \"$KL_HOLD\" ]; then\n"
                                   "  while [ -e \"$KL_HOLD\" ]; do sleep 0.1; done\nfi\n"
                                   "if [ \"$1\" = inspect ] && [ -n \"$KL_STALL\" ] && [ -e \"$KL_STALL\" ]; then sleep 60; fi\n"
                                   "if [ \"$1\" = start ] && [ -n \"$KL_STALL\" ]; then\n"
                                   "  " + real_docker + " \"$@\"; status=$?; : > \"$KL_STALL\"; exit $status\nfi\n"
                                   // With KL_KILL_AFTER_RM set, the program is killed right
                                   // after its first removal of a container.
                                   "if [ \"$1\" = rm ] && [ -n \"$KL_KILL_AFTER_RM\" ]; then\n"
                                   "  " + real_docker + " \"$@\"; kill -9 $PPID; exit 0\nfi\n"
                                   "exec " + real_docker + " \"$@\"\n");
        std::filesystem::permissions(bin / "docker", std::filesystem::perms(0755));
        env = {{"KESTROLANE_HOME", home.path().string()},
               {"DOCKER_HOST", "unix://" + (bin / "no-engine.sock").string()},
               {"KESTROLANE_DOCKER_BIN", (bin / "docker").string()},
               {"KL_REAL_DOCKER_HOST", kl::test::docker_host()}};
    }
    void serve(const std::string& image) {
        const auto colon = image.rfind(':');
        server.on("GET", "/api/v1/templates/upgspecies",
                  VornServer::Reply{200, VornServer::envelope(
                                             "template", fmt::format(R"({{"kind":"Asset","version":"2.0","metadata":{{"slug":"upgspecies"}},
                                                             "image":{{"base":"{}","variants":[{{"tag":"{}"}}]}}}})",
                                                                     image.substr(0, colon), image.substr(colon + 1)))});
    }
    kl::ProcessResult upgrade(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        args.insert(args.begin(), "upgrade");
        auto e = env;
        for (const auto& [k, v] : extra) e[k] = v;
        return kl::test::run_kestrolane(args, e);
    }
    std::filesystem::path record() const { return home / "set_aside" / (container + ".json"); }
    std::string manifest() const { return kl::read_file(home / "manifests" / uid / "manifest.yaml"); }
};

TEST(UpgradeCommandEngine, CompletedUpgradeKeepsTheContainersConfigurationAndBacksUpItsVolume) {
    UpgradeDeployment d;
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    auto r = d.upgrade({"-o", "json", d.uid});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json envelope = kl::test::machine_envelope(r);
    ASSERT_TRUE(envelope.is_object());
    const auto& data = envelope.at("data");
    EXPECT_EQ(data.at("action"), "upgrade_completed");
    EXPECT_EQ(data.at("current_version"), "1.0");
    EXPECT_EQ(data.at("available_version"), "2.0");
    std::vector<std::string> phases;
    for (const auto& p : data.at("phases")) phases.push_back(p.at("phase").get<std::string>() + ":" + p.at("status").get<std::string>());
    EXPECT_EQ(phases, (std::vector<std::string>{"lookup_manifest:completed", "fetch_template:completed",
                                                "backup:completed", "pull:completed", "recreate:completed",
                                                "health_check:completed", "update_manifest:completed"}));

    const std::string new_id = docker_inspect(d.container, "{{.Id}}");
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
    // A UDP binding stays UDP, on the same address and port.
    EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"),
              fmt::format(R"({{"53/udp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})", d.port));
    EXPECT_THAT(docker_inspect(d.container, "{{range .Mounts}}{{.Type}}:{{.Destination}}:{{.RW}} {{end}}"),
                testing::AllOf(HasSubstr("bind:/etc/app:false"), HasSubstr("volume:/data:true")));
    EXPECT_THAT(docker_inspect(d.container, "{{json .Config.Env}}"), HasSubstr("\"SECRET=a=b c\""));
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"kl_template_version\"}}"), "2.0");
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"rule\"}}"), "Host(`a`)&&x=y");
    EXPECT_EQ(docker_inspect(d.container, "{{.HostConfig.RestartPolicy.Name}}"), "unless-stopped");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success()) << "the previous container stayed";

    const std::string manifest = kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml");
    EXPECT_THAT(manifest, HasSubstr("version: '2.0'"));
    EXPECT_THAT(manifest, HasSubstr("image: " + d.new_image));
    EXPECT_THAT(manifest, HasSubstr("id: " + new_id.substr(0, 12) + "\n"));

    auto backups = d.backups.names();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(kl::test::read_from_volume(backups[0], "f"), "kept\n");
}

// A container that runs its image's own entry point and command (a
// deployment that never set them) runs the new image's after an upgrade.
TEST(UpgradeCommandEngine, AContainerOnItsImagesDefaultsTakesTheNewImagesDefaults) {
    {
        UpgradeDeployment d;
        const std::string first = d.litter.image("upgfirst");
        ASSERT_TRUE(docker_cmd({"commit", "--change", kl::test::kIdleCmdChange, d.container, first}).success());
        ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
        auto run = docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "-l", "kl_uid=" + d.uid,
                               "-l", "kl_template_version=1.0", first});
        ASSERT_TRUE(run.success()) << run.err;
        const std::string next = d.litter.image("upgnextdefaults");
        ASSERT_TRUE(docker_cmd({"commit", "--change", R"(ENTRYPOINT ["sh", "-c"])", "--change",
                                R"(CMD ["trap 'exit 0' TERM; sleep 3601 & wait"])", d.container, next})
                        .success());
        d.serve(next);
        auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), next);
        const std::string defaults = "{{json .Config.Entrypoint}} {{json .Config.Cmd}}";
        std::string image_defaults = docker_cmd({"image", "inspect", "--format", defaults, next}).out;
        while (!image_defaults.empty() && image_defaults.back() == '\n') image_defaults.pop_back();
        EXPECT_EQ(image_defaults, R"(["sh","-c"] ["trap 'exit 0' TERM; sleep 3601 & wait"])");
        EXPECT_EQ(docker_inspect(d.container, defaults), image_defaults);
    }
}

// What the container took from its old image comes from the new one: a
// version kept in the image's own variables (its PATH names the version's
// directory) moves with the image, a variable only the old image set is
// gone, and the variable the deployment set stays.
TEST(UpgradeCommandEngine, TheNewImagesOwnEnvironmentReplacesTheOldImagesOwn) {
    UpgradeDeployment d;
    const std::string seed = d.litter.container("upgenvseed");
    ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
    const std::string first = d.litter.image("upgenv1");
    const std::string second = d.litter.image("upgenv2");
    ASSERT_TRUE(docker_cmd({"commit", "--change", "ENV V=1 PATH=/opt/app-1/bin:/bin ONLY1=yes", "--change",
                            kl::test::kIdleCmdChange, seed, first})
                    .success());
    ASSERT_TRUE(docker_cmd({"commit", "--change", "ENV V=2 PATH=/opt/app-2/bin:/bin", "--change",
                            kl::test::kIdleCmdChange, seed, second})
                    .success());
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    auto run = docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "-e", "APP=x", "-l",
                           "kl_uid=" + d.uid, "-l", "kl_template_version=1.0", first});
    ASSERT_TRUE(run.success()) << run.err;
    d.serve(second);
    // The new container idles: what counts is its environment, not how long
    // one that fails takes to fail.
    d.env[kl::kTestWaitsVariable] = "replacement_start=300ms,sample_window=300ms,health_poll=300ms";
    auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto env = nlohmann::json::parse(docker_inspect(d.container, "{{json .Config.Env}}")).get<std::vector<std::string>>();
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"APP=x", "PATH=/opt/app-2/bin:/bin", "V=2"}));
}

// How the container was made comes back from an upgrade as it was, read
// from its inspect before and after.
TEST(UpgradeCommandEngine, AnUpgradeKeepsEverySettingTheContainerWasMadeWith) {
    const char* fields[] = {
        "{{json .Config.User}}", "{{json .HostConfig.ReadonlyRootfs}}", "{{json .HostConfig.CapAdd}}",
        "{{json .HostConfig.CapDrop}}", "{{json .HostConfig.SecurityOpt}}",
        "{{json .HostConfig.Memory}} {{json .HostConfig.PidsLimit}} {{json .HostConfig.NanoCpus}}",
        "{{json .HostConfig.Ulimits}}", "{{json .HostConfig.Devices}}", "{{json .HostConfig.Tmpfs}}",
        "{{json .HostConfig.ExtraHosts}}", "{{json .HostConfig.Dns}} {{json .HostConfig.DnsSearch}}",
        "{{json .Config.Healthcheck}}", "{{json .HostConfig.LogConfig}}", "{{json .HostConfig.Init}}",
        "{{json .HostConfig.Sysctls}}", "{{json .Config.WorkingDir}}", "{{json .Config.Entrypoint}} {{json .Config.Cmd}}",
        "{{json .Config.StopSignal}}",
        // Without the short id the engine adds to a container's aliases.
        "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}={{range $v.Aliases}}"
        "{{if ne . (slice $.Id 0 12)}}{{.}},{{end}}{{end}} {{end}}",
    };
    UpgradeDeployment d;
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    auto run = docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "--network-alias", "db-main",
                           "-l", "kl_uid=" + d.uid, "-l", "kl_template_version=1.0", "--user", "1000:1000",
                           "--read-only", "--cap-drop", "ALL", "--cap-add", "NET_BIND_SERVICE", "--security-opt",
                           "no-new-privileges", "--memory", "64m", "--pids-limit", "100", "--cpus", "0.5", "--ulimit",
                           "nofile=1024:2048", "--device", "/dev/null:/dev/kl-null:rw", "--tmpfs", "/run:size=1m",
                           "--add-host", "db.internal:127.0.0.2", "--dns", "127.0.0.53", "--dns-search",
                           "example.internal", "--health-cmd", "true", "--health-interval", "1s", "--log-driver",
                           "json-file", "--log-opt", "max-size=1m", "--init", "--sysctl",
                           "net.ipv4.ip_unprivileged_port_start=0", "--workdir", "/tmp", "--entrypoint", "sh",
                           "--stop-signal", "SIGINT", kl::test::test_image(), "-c",
                           "trap 'exit 0' TERM INT; sleep 3600 & wait"});
    ASSERT_TRUE(run.success()) << run.err;
    std::vector<std::string> before;
    for (const char* format : fields) before.push_back(docker_inspect(d.container, format));
    EXPECT_THAT(before.back(), HasSubstr("=db-main,"));
    auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(docker_inspect(d.container, fields[i]), before[i]) << fields[i];
}

TEST(UpgradeCommandEngine, AFailingNewContainerIsRolledBackToTheSameContainer) {
    // An image whose health check fails at once, and one whose program
    // cannot even start: the first is judged unhealthy after its start, the
    // second fails the creation itself. A deployment the operator had
    // stopped is rolled back stopped.
    struct Case {
        std::string change;
        std::string code;
        std::string message;
        bool stopped = false;
    };
    const Case cases[] = {
        {"HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD false", "E1004",
         "upgraded container unhealthy: running"},
        // The container's own command is carried; the image's entry point,
        // which the container never set, is the new image's.
        {"ENTRYPOINT [\"/no/such/program\"]", "E1005", "failed to create upgraded container: "},
        {"HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD false", "E1004",
         "upgraded container unhealthy: running", true},
    };
    for (const auto& c : cases) {
        UpgradeDeployment d;
        if (c.stopped) { ASSERT_TRUE(docker_cmd({"stop", "-t", "1", d.container}).success()); }
        const std::string failing = d.litter.image("upgfail");
        ASSERT_TRUE(docker_cmd({"commit", "--change", c.change, d.container, failing}).success());
        d.serve(failing);
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml");

        auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
        ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
        const json envelope = kl::test::machine_envelope(r);
        ASSERT_TRUE(envelope.is_object());
        EXPECT_EQ(envelope.at("success"), false);
        EXPECT_EQ(envelope.at("error").at("code"), c.code);
        EXPECT_THAT(envelope.at("error").at("message").get<std::string>(), testing::StartsWith(c.message));
        EXPECT_EQ(envelope.at("error").at("details").at("action"), "rolled_back");

        EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id) << c.code;
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), c.stopped ? "false" : "true") << c.code;
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success()) << c.code;
        EXPECT_EQ(kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml"), manifest_before);
    }
}

// A command that ends at once, under the restart policy the upgrade sets
// (unless-stopped): Docker restarts it again and again, and at any single
// look it reads as running or as waiting to restart.
TEST(UpgradeCommandEngine, ACrashLoopingImageIsRolledBackWithItsBackupsKept) {
    UpgradeDeployment d;
    const std::string looping = d.litter.image("upgloop");
    // An entry point that ends at once: the container's own command, which
    // is carried, becomes its arguments.
    ASSERT_TRUE(docker_cmd({"commit", "--change", "ENTRYPOINT [\"true\"]", d.container, looping}).success());
    d.serve(looping);
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    const std::string manifest_before = kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml");

    auto r = d.upgrade({"-o", "json", d.uid});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    const json envelope = kl::test::machine_envelope(r);
    ASSERT_TRUE(envelope.is_object());
    EXPECT_EQ(envelope.at("error").at("code"), "E1004");
    EXPECT_THAT(envelope.at("error").at("message").get<std::string>(),
                testing::StartsWith("upgraded container unhealthy: "));
    const auto& details = envelope.at("error").at("details");
    EXPECT_EQ(details.at("action"), "rolled_back");
    EXPECT_THAT(details.at("readiness").get<std::string>(),
                testing::AnyOf(testing::StartsWith("restarting"), testing::StartsWith("crash-loop")));

    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
    EXPECT_EQ(kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml"), manifest_before);
    auto backups = d.backups.names();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(kl::test::read_from_volume(backups[0], "f"), "kept\n");
}

TEST(UpgradeCommandEngine, DryRunPrintsOnlyThePlanInEveryFormat) {
    UpgradeDeployment d;
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    for (const char* format : {"json", "yaml"}) {
        auto r = d.upgrade({"-o", format, d.uid, "--dry-run"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json plan = kl::test::machine_envelope(r);
        ASSERT_TRUE(plan.is_object());
        EXPECT_EQ(plan.begin().key(), "plano");
        EXPECT_EQ(plan.at("plano").at("backup_previsto").at("volumes_nomeados"), 1);
        EXPECT_EQ(plan.at("plano").at("backup_previsto").at("binds_nao_copiados"), json::array({"/etc/app"}));
        // A plan that cannot be written is the run's error, in the system's words.
        std::vector<std::unique_ptr<kl::test::ScopedEnv>> env;
        for (const auto& [name, value] : d.env) env.push_back(std::make_unique<kl::test::ScopedEnv>(name.c_str(), value));
        const auto lost = kl::test::exec_in_child(kl::test::kestrolane_binary(),
                                                  {"kestrolane", "upgrade", "-o", format, d.uid, "--dry-run"},
                                                  kl::test::Stdout::dev_full);
        EXPECT_EQ(lost.status, 1) << lost.err;
        EXPECT_EQ(kl::test::without_test_waits_warning(lost.err), "Error: No space left on device (os error 28)\n");
    }
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
    EXPECT_TRUE(d.backups.names().empty());
}

// What the server says of its template (the version, the image) reaches
// the terminal escaped, the text around it as before: in a dry run, its
// plan included, and in a run that goes as far as the pull (or, for a
// reference no request may carry, as far as its refusal).
TEST(UpgradeCommandEngine, TheServedVersionAndImageAreShownEscaped) {
    UpgradeDeployment d;
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    const std::string binary = kl::test::kestrolane_binary();
    for (const auto& hostile : kl::test::hostile_terminal_texts()) {
        SCOPED_TRACE(hostile.name);
        const std::string version = "2.0" + hostile.text;
        const std::string image = "registry.example/app:2.0" + hostile.text;
        d.server.on("GET", "/api/v1/templates/upgspecies",
                    VornServer::Reply{200, VornServer::envelope("template", json{{"kind", "Asset"},
                                                                                 {"version", version},
                                                                                 {"metadata", {{"slug", "upgspecies"}}},
                                                                                 {"image", image}}
                                                                                .dump())});
        auto dry = d.upgrade({d.uid, "--dry-run"});
        ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
        EXPECT_THAT(dry.out, HasSubstr("Available version:\n  Version:  2.0" + hostile.shown +
                                       "\n  Image:    registry.example/app:2.0" + hostile.shown + "\n"));
        EXPECT_THAT(dry.out, HasSubstr("Upgrade: 1.0 → 2.0" + hostile.shown + "\n"));
        EXPECT_EQ(kl::test::raw_terminal_control(dry.out), std::nullopt);
        // The plan still carries what the server sent.
        const auto plan = json::parse(dry.out.substr(dry.out.find("{\n")));
        EXPECT_EQ(plan.at("plano").at("versao_template").at("nova"), version);
        EXPECT_EQ(plan.at("plano").at("imagem").at("nova"), image);

        auto run = kl::test::PtySession::exec(binary, {binary, "upgrade", d.uid, "--skip-backup"}, d.env);
        ASSERT_TRUE(run.wait_for("Proceed with upgrade?")) << run.screen();
        run.type("y\r");
        EXPECT_EQ(run.finish(std::chrono::seconds(120)), 1) << run.screen();
        EXPECT_THAT(run.screen(), HasSubstr("  Version:  2.0" + hostile.shown + "\r\n"));
        if (hostile.text.find('\0') == std::string::npos) {
            EXPECT_THAT(run.screen(),
                        HasSubstr("Pulling new image: registry.example/app:2.0" + hostile.shown + "...\r\n"));
            // Docker refuses the reference.
            EXPECT_THAT(run.screen(), HasSubstr("Failed to pull image: invalid reference format\r\n"));
        } else {
            // A NUL never reaches Docker: the new container's request is
            // refused before anything is pulled or stopped.
            EXPECT_THAT(run.screen(), HasSubstr("Error: invalid image: it holds a NUL byte\r\n"));
            EXPECT_THAT(run.screen(), Not(HasSubstr("Pulling new image:")));
        }
        EXPECT_EQ(kl::test::raw_terminal_control(run.screen()), std::nullopt);
    }
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
}

// The new container's logs are outside text: its recent lines and its full
// logs reach the terminal escaped.
TEST(UpgradeCommandEngine, TheNewContainersLogsAreShownEscaped) {
    UpgradeDeployment d;
    write_text(d.bind / "hostile.log", kl::test::hostile_log_lines());  // the container mounts it at /etc/app
    const std::string failing = d.litter.image("upglogs");
    ASSERT_TRUE(docker_cmd({"commit", "--change", "HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD false",
                            "--change", R"(ENTRYPOINT ["sh", "-c", "cat /etc/app/hostile.log; sleep 3600"])", d.container,
                            failing})
                    .success());
    d.serve(failing);
    const std::string binary = kl::test::kestrolane_binary();
    auto run = kl::test::PtySession::exec(binary, {binary, "upgrade", d.uid, "--skip-backup"}, d.env);
    ASSERT_TRUE(run.wait_for("Proceed with upgrade?")) << run.screen();
    run.type("y\r");
    ASSERT_TRUE(run.wait_for("What would you like to do?")) << run.screen();
    run.type("3\r");  // View full logs
    EXPECT_EQ(run.finish(), 0) << run.screen();
    const std::string& screen = run.screen();
    EXPECT_EQ(kl::test::missing_log_line(screen, "Recent logs:", "=== Container Logs ===", "  "), std::nullopt) << screen;
    EXPECT_EQ(kl::test::missing_log_line(screen, "=== Container Logs ===", "", ""), std::nullopt) << screen;
    EXPECT_EQ(kl::test::raw_terminal_control(screen), std::nullopt);
}

TEST(UpgradeCommandEngine, NotFoundPrintsItsEnvelopeAndFails) {
    UpgradeDeployment d;
    auto r = d.upgrade({"-o", "json", "no-such-thing"});
    EXPECT_EQ(r.exit_code, 1);
    const json envelope = kl::test::machine_envelope(r);
    ASSERT_TRUE(envelope.is_object());
    EXPECT_EQ(envelope.at("error").at("code"), "E4001");
    EXPECT_EQ(envelope.at("error").at("suggestion"), "kestrolane manifests list");
}

// SIGKILL at random moments of an upgrade (a forced refresh of the version
// it runs): the next `upgrade` mends what the killed one left, putting the
// previous container back or recording the replacement that had passed its
// check, and says which; "<name>_old" never stays without its record.
TEST(UpgradeCommandEngine, AnUpgradeKilledAtRandomMomentsIsMendedByTheNextOne) {
    UpgradeDeployment d;
    // The served version stops at once when asked, so that a round is not
    // a stop's grace period.
    const std::string quick = d.litter.image("upgquick");
    ASSERT_TRUE(docker_cmd({"commit", "--change", kl::test::kIdleCmdChange, d.container, quick})
                    .success());
    d.serve(quick);
    auto first = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::vector<std::string> refresh = {"upgrade", "-o", "json", d.uid, "--skip-backup", "--force"};
    const auto started = std::chrono::steady_clock::now();
    auto whole = kl::test::run_kestrolane(refresh, d.env);
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::filesystem::path record = d.home / "set_aside" / (d.container + ".json");

    // Kills first at the run's own moments where killed runs went wrong
    // before, then at moments spread over the span.
    const auto moments = kl::test::replacement_kill_moments(record, d.container, d.container + "_old", span, 6);
    int mended = 0;
    for (std::size_t round = 0; round < moments.size() && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ": killed " + moments[round].describe());
        {
            kl::test::BackgroundRun run(refresh, d.env);
            EXPECT_TRUE(moments[round].await(run.pid()));
        }  // SIGKILL when still running
        // The docker commands it had started end by themselves.
        ASSERT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", d.home.path().string()));
        if (docker_cmd({"inspect", d.container + "_old"}).success()) {
            EXPECT_TRUE(std::filesystem::exists(record)) << "set aside without a record";
        }

        // Already on the served version: the run only mends.
        auto next = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
        ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
        const json envelope = kl::test::machine_envelope(next);
        ASSERT_TRUE(envelope.is_object());
        const auto data = envelope.at("data");
        const std::string said = data.at("phases").dump();
        if (said.find("restore_previous") != std::string::npos) {
            ++mended;
            EXPECT_EQ(data.at("action"), "skipped");
        } else if (said.find("finish_interrupted") != std::string::npos) {
            ++mended;
            EXPECT_EQ(data.at("action"), "refresh_completed");
        } else {
            EXPECT_EQ(data.at("action"), "skipped") << said;
        }
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_THAT(kl::read_file(d.home / "manifests" / d.uid / "manifest.yaml"),
                    HasSubstr("id: " + docker_inspect(d.container, "{{.Id}}").substr(0, 12) + "\n"))
            << "the manifest names the container that runs";
    }
    EXPECT_GT(mended, 0);
}

// One change of a deployment at a time. While an upgrade holds the
// deployment (its previous container set aside, the new one not yet
// created), a second upgrade and an update are refused at once, naming the
// upgrade and its process, and leave its record alone; the upgrade then
// completes, and a later update changes the upgraded deployment. While an
// update stands at its menu, an upgrade is refused naming the update.
TEST(UpgradeCommandEngine, ASecondChangeOfTheDeploymentIsRefusedNamingTheRunThatHoldsIt) {
    UpgradeDeployment d;
    const std::string binary = kl::test::kestrolane_binary();
    auto terminal_env = d.env;
    terminal_env["NO_COLOR"] = "1";
    const std::filesystem::path hold = d.bin / "hold";
    write_text(hold, "");
    auto held_env = d.env;
    held_env["KL_HOLD"] = hold.string();
    kl::test::BackgroundRun first({"upgrade", "-o", "json", d.uid, "--skip-backup"}, held_env);
    ASSERT_TRUE(kl::test::wait_until([&] { return docker_cmd({"inspect", d.container + "_old"}).success(); }))
        << first.err();
    ASSERT_TRUE(std::filesystem::exists(d.record()));
    const std::string record = kl::read_file(d.record());
    const std::string holder = fmt::format("em uso por `upgrade` (pid {})", first.pid());

    auto second = d.upgrade({"-o", "json", d.uid, "--skip-backup", "--force"});
    EXPECT_EQ(second.exit_code, 1);
    const json refused = kl::test::machine_envelope(second);
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused.at("error").at("code"), "E9003");
    EXPECT_THAT(refused.at("error").at("message").get<std::string>(),
                testing::AllOf(testing::StartsWith("instância travada: outro deploy de `" + d.uid + "`"),
                               testing::EndsWith(holder)));
    {
        auto update = kl::test::PtySession::exec(binary, {binary, "update", d.uid}, terminal_env);
        EXPECT_EQ(update.finish(), 1);
        EXPECT_THAT(update.screen(), HasSubstr(holder));
        EXPECT_THAT(update.screen(), testing::Not(HasSubstr("What would you like to change?")));
    }
    EXPECT_EQ(kl::read_file(d.record()), record) << "a refused run touched the record";
    EXPECT_TRUE(docker_cmd({"inspect", d.container + "_old"}).success());

    std::filesystem::remove(hold);
    ASSERT_EQ(first.wait_exit(std::chrono::seconds(180)), 0) << first.out() << first.err();
    EXPECT_EQ(json::parse(first.out()).at("data").at("action"), "upgrade_completed");
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
    EXPECT_FALSE(std::filesystem::exists(d.record()));
    EXPECT_THAT(d.manifest(), HasSubstr("version: '2.0'"));

    // An update standing at its menu holds the deployment in turn.
    const int external = kl::test::free_port();
    auto update = kl::test::PtySession::exec(binary, {binary, "update", d.uid}, terminal_env);
    ASSERT_TRUE(update.wait_for("Select [1-8]"));
    auto during_update = d.upgrade({"-o", "json", d.uid, "--force"});
    EXPECT_EQ(during_update.exit_code, 1);
    const json refused_by_update = kl::test::machine_envelope(during_update);
    ASSERT_TRUE(refused_by_update.is_object());
    EXPECT_THAT(refused_by_update.at("error").at("message").get<std::string>(),
                testing::EndsWith(fmt::format("em uso por `update` (pid {})", update.pid())));
    for (const auto& [question, answer] :
         std::vector<std::pair<std::string, std::string>>{{"Select [1-8]", "1"},
                                                          {"Select [1-5]", "2"},
                                                          {"Internal port (container)", "53"},
                                                          {"External port", std::to_string(external)},
                                                          {"Proceed?", "y"}}) {
        if (question != "Select [1-8]") {
            ASSERT_TRUE(update.wait_for(question)) << update.screen();
        }
        update.type(answer + "\r");
    }
    ASSERT_EQ(update.finish(), 0) << update.screen();
    // Both changes stand, in the container and in the manifest.
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
    EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"),
              fmt::format(R"({{"53/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})", external));
    EXPECT_THAT(d.manifest(), testing::AllOf(HasSubstr("version: '2.0'"), HasSubstr("image: " + d.new_image),
                                             HasSubstr(fmt::format("host_port: {}", external))));
}

// Failures that are not outcomes of their own end in the envelope too: a
// Docker call that outlasts its time limit after the previous container was
// set aside (the next upgrade then mends and completes), and a set-aside
// record that cannot be read (nothing is changed, the record is kept).
TEST(UpgradeCommandEngine, EveryFailureInAMachineFormatEndsInItsEnvelope) {
    struct Case {
        const char* what;
        std::string message;  // part of the error message; empty: the record's path
        bool stall;
    };
    for (const Case& c : {Case{"a Docker call outlasts its time limit", "Timeout error", true},
                          Case{"the set-aside record cannot be read", "", false}}) {
        SCOPED_TRACE(c.what);
        UpgradeDeployment d;
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        std::map<std::string, std::string> extra;
        if (c.stall) {
            extra["KL_STALL"] = (d.bin / "stall").string();
        } else {
            write_text(d.record(), "{\"container\": ");
        }
        const std::string record_before = kl::read_file_if_exists(d.record()).value_or("");

        auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"}, extra);
        EXPECT_EQ(r.exit_code, 1);
        const json envelope = kl::test::machine_envelope(r);
        ASSERT_TRUE(envelope.is_object());
        EXPECT_EQ(envelope.at("success"), false);
        EXPECT_THAT(envelope.at("error").at("message").get<std::string>(),
                    HasSubstr(c.message.empty() ? d.record().string() : c.message));
        EXPECT_EQ(envelope.at("error").at("details").at("set_aside_record"), d.record().string());
        ASSERT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", d.home.path().string()));

        if (!c.stall) {
            EXPECT_FALSE(envelope.at("error").contains("suggestion"));
            EXPECT_EQ(kl::read_file(d.record()), record_before);
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
            continue;
        }
        EXPECT_EQ(envelope.at("error").at("suggestion"), "kestrolane upgrade " + d.uid);
        auto next = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
        ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
        const json mended = kl::test::machine_envelope(next);
        ASSERT_TRUE(mended.is_object());
        EXPECT_EQ(mended.at("data").at("action"), "upgrade_completed");
        EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.record()));
        EXPECT_THAT(d.manifest(), HasSubstr("id: " + docker_inspect(d.container, "{{.Id}}").substr(0, 12) + "\n"));
    }
}

// An upgrade killed right after the previous container went, before the
// manifest was written: the replacement stands, and whichever run comes
// next writes what the upgrade changed. An update that finds it so leaves
// manifest.yaml saying what the container runs.
TEST(UpgradeCommandEngine, AnUpgradeKilledAfterThePreviousContainerWentReachesTheManifestWithTheNextUpdate) {
    UpgradeDeployment d;
    const std::string before = d.manifest();
    auto killed = d.upgrade({"-o", "json", d.uid, "--skip-backup"}, {{"KL_KILL_AFTER_RM", "1"}});
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", d.home.path().string()));
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
    ASSERT_TRUE(std::filesystem::exists(d.record()));
    EXPECT_EQ(d.manifest(), before) << "the killed run wrote the manifest";

    const std::string binary = kl::test::kestrolane_binary();
    auto terminal_env = d.env;
    terminal_env["NO_COLOR"] = "1";
    auto update = kl::test::PtySession::exec(binary, {binary, "update", d.uid}, terminal_env);
    ASSERT_TRUE(update.wait_for("Select [1-8]")) << update.screen();
    update.type("8\r");  // Cancel
    ASSERT_EQ(update.finish(), 0) << update.screen();
    EXPECT_THAT(update.screen(), HasSubstr("Interrupted recreation:"));
    EXPECT_THAT(update.screen(), HasSubstr("stands"));
    EXPECT_FALSE(std::filesystem::exists(d.record()));
    EXPECT_THAT(d.manifest(), testing::AllOf(HasSubstr("version: '2.0'"), HasSubstr("image: " + d.new_image),
                                             HasSubstr("id: " + docker_inspect(d.container, "{{.Id}}").substr(0, 12) +
                                                       "\n")));
}

// The running container is stopped as `docker stop` stops it: Docker waits
// its own stop time-out before it kills it, so a service that takes longer
// than Docker's default 10 s to shut down cleanly is not cut short.
TEST(UpgradeCommandEngine, TheRunningContainerIsGivenItsOwnStopTimeOut) {
    UpgradeDeployment d;
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    auto run = docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "-l", "kl_uid=" + d.uid, "-l",
                           "kl_template_version=1.0", "-v", d.volume + ":/data", "--stop-timeout", "40",
                           kl::test::test_image(), "sh", "-c",
                           "trap 'sleep 13; echo clean > /data/shutdown; exit 0' TERM; sleep 3600 & wait"});
    ASSERT_TRUE(run.success()) << run.err;
    auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(kl::test::read_from_volume(d.volume, "shutdown"), "clean\n")
        << "the previous container was killed before its own stop time-out";
}

}  // namespace

namespace {

// What the creation is handed beside its request is made before anything
// stops: a temporary directory that cannot hold the copy of a client
// configuration with proxies ends the run in its envelope, naming it, with
// the deployment running as it was.
TEST(UpgradeCommandEngine, WhatTheCreationIsHandedIsMadeBeforeAnythingStops) {
    UpgradeDeployment d;
    TempDir client, temp;
    write_text(client / "config.json", R"({"proxies":{"default":{"httpProxy":"http://proxy.internal:3128"}}})");
    write_text(temp / "file", "");
    const std::string before = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
    auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"},
                       {{"DOCKER_CONFIG", client.path().string()}, {"TMPDIR", (temp / "file").string()}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const json envelope = kl::test::machine_envelope(r);
    ASSERT_TRUE(envelope.is_object()) << r.out << r.err;
    EXPECT_EQ(envelope.at("success"), false);
    EXPECT_THAT(envelope.at("error").at("message").get<std::string>(),
                HasSubstr("'" + (temp / "file").string() + "' (TMPDIR)"));
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), before);
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
    EXPECT_FALSE(std::filesystem::exists(d.record()));
}

// The human lines give Docker's error output whole ("{} Failed to pull
// image: {}", "{} Failed to create new container: {}"), the machine
// message trimmed ("failed to pull image: {}", "failed to create upgraded
// container: {}"); no words of the program's come before Docker's, and no
// line of the Docker layer shows among the upgrade's. A completed upgrade
// pulls its image once.
TEST(UpgradeCommandEngine, DockersRefusalsAreToldInItsWordsAndTheImageIsPulledOnce) {
    UpgradeDeployment d;
    const std::string refusal = "Error response from daemon: refused for the test";
    const std::string binary = kl::test::kestrolane_binary();
    struct Case {
        const char* variable;
        const char* human;
        const char* machine;
    };
    for (const Case& c : {Case{"KL_PULL_REFUSAL", "✗ Failed to pull image: ", "failed to pull image: "},
                          Case{"KL_CREATE_REFUSAL", "✗ Failed to create new container: ",
                               "failed to create upgraded container: "}}) {
        SCOPED_TRACE(c.variable);
        auto env = d.env;
        env[c.variable] = refusal;
        auto run = kl::test::PtySession::exec(binary, {binary, "upgrade", d.uid, "--skip-backup"}, env);
        ASSERT_TRUE(run.wait_for("Proceed with upgrade?")) << run.screen();
        run.type("y\r");
        run.finish(std::chrono::seconds(120));
        EXPECT_THAT(run.screen(), HasSubstr(c.human + refusal + "\r\n\r\n"));
        EXPECT_THAT(run.screen(), Not(HasSubstr("docker run failed")));
        for (const char* logged : {"Container created:", "Running: docker", "Pulling image:"})
            EXPECT_THAT(run.screen(), Not(HasSubstr(logged)));

        auto machine = d.upgrade({"-o", "json", d.uid, "--skip-backup"}, {{c.variable, refusal}});
        const json envelope = kl::test::machine_envelope(machine);
        ASSERT_TRUE(envelope.is_object()) << machine.out << machine.err;
        EXPECT_EQ(envelope.at("error").at("message"), c.machine + refusal);
        EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), kl::test::test_image());
    }
    {
        // The Engine API, whose pull reaches a registry: one that refuses at
        // once. Its refusal is told whole, with no line of the Docker layer.
        SCOPED_TRACE("Engine API");
        d.serve("127.0.0.1:1/kl-test/absent:0");
        auto env = d.env;
        env.erase("KESTROLANE_DOCKER_BIN");
        env["DOCKER_HOST"] = kl::test::docker_host();
        auto run = kl::test::PtySession::exec(binary, {binary, "upgrade", d.uid, "--skip-backup"}, env);
        ASSERT_TRUE(run.wait_for("Proceed with upgrade?")) << run.screen();
        run.type("y\r");
        run.finish(std::chrono::seconds(120));
        const std::string screen = run.screen();
        const auto said = screen.find("✗ Failed to pull image: ");
        ASSERT_NE(said, std::string::npos) << screen;
        EXPECT_THAT(screen.substr(said), HasSubstr("127.0.0.1:1"));
        // Docker's error output ends with its own line break, as the command
        // line's does: a blank line follows the refusal.
        const auto line_end = screen.find("\r\n", said);
        ASSERT_NE(line_end, std::string::npos) << screen;
        EXPECT_EQ(screen.substr(line_end, 4), "\r\n\r\n") << screen.substr(said);
        for (const char* logged : {"Container created:", "Pulling image:", "docker run failed"})
            EXPECT_THAT(screen, Not(HasSubstr(logged)));
        EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), kl::test::test_image());
        d.serve(d.new_image);
    }

    const std::filesystem::path argv = d.bin / "argv.log";
    auto done = d.upgrade({"-o", "json", d.uid, "--skip-backup"}, {{"KL_ARGV_LOG", argv.string()}});
    ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
    std::istringstream lines(kl::read_file(argv));
    std::vector<std::string> pulls;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("pull", 0) == 0) pulls.push_back(line);
    EXPECT_EQ(pulls.size(), 1u) << kl::read_file(argv);
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.new_image);
}

// A MAC address the deployment gave the container, which a docker of API
// 1.44 or later cannot hand this engine (API 1.41: docker gives it per
// network), refuses the upgrade by name before anything is pulled or
// stopped; the container runs on as it was. (The harness makes the
// container through the Engine API, which takes it from any client.)
TEST(UpgradeCommandEngine, AMacAddressTheCommandLineCannotCarryIsRefusedBeforeAnythingStops) {
    const auto per_network = kl::test::docker_of_api_1_44();
    if (!per_network) GTEST_SKIP() << "no docker of API 1.44 or later here";
    UpgradeDeployment d;
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    const auto socket = kl::test::engine::socket_for("");
    ASSERT_TRUE(socket);
    const json body = {{"Image", kl::test::test_image()},
                       {"Cmd", kl::test::kIdleCommand},
                       {"MacAddress", "02:6b:6c:00:00:01"},
                       {"Labels", {{"kl_uid", d.uid}, {"kl_template_version", "1.0"}}},
                       {"HostConfig", {{"NetworkMode", d.network}, {"Binds", {d.volume + ":/data"}}}}};
    auto made = kl::test::engine::call(*socket, "POST", "/containers/create?name=" + d.container, body.dump());
    ASSERT_TRUE(made.ok()) << made.body;
    ASSERT_TRUE(docker_cmd({"start", d.container}).success());
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    const auto wrapper = d.bin / "docker";
    if (kl::read_file(wrapper).find("/usr/bin/docker") == std::string::npos) GTEST_SKIP() << "no /usr/bin/docker";
    kl::test::wrap_another_docker(wrapper, "/usr/bin/docker", *per_network);
    const auto argv = d.bin / "argv.log";
    auto r = d.upgrade({"-o", "json", d.uid, "--skip-backup"}, {{"KL_ARGV_LOG", argv.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const json envelope = kl::test::machine_envelope(r);
    ASSERT_TRUE(envelope.is_object()) << r.out << r.err;
    EXPECT_THAT(envelope.at("error").at("message").get<std::string>(),
                HasSubstr("the docker command line cannot carry the container's Config.MacAddress (docker "));
    const std::string ran = kl::read_file_if_exists(argv).value_or("");
    for (const char* step : {"\npull ", "\nstop ", "\nrename ", "\ncreate "})
        EXPECT_THAT("\n" + ran, Not(HasSubstr(step))) << ran;
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}} {{.Config.Image}}"),
              old_id + " true " + kl::test::test_image());
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_old"}).success());
}

}  // namespace
