// `update` through the built program at a terminal, against the private
// engine: each menu action on a deployment of a local manifest, the problem
// menu, the recovery of a removed container, and the restore after a failed
// creation.
//
// The program reaches the engine through the command line with a `docker`
// of the test's own that logs every argv (its socket is hidden from the
// Engine API side), so the tests also see what reached a command line; a
// deployment with `engine_api` set is reached through the Engine API instead
// (that `docker` serves whatever the program still runs on a command line).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <set>
#include <optional>
#include <sstream>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/waits.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "support/another_tenant.hpp"
#include "support/background_run.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_client.hpp"
#include "support/engine_relay.hpp"
#include "support/hostile_text.hpp"
#include "support/kill_moments.hpp"
#include "support/manifest_fixture.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

using kl::test::docker_cmd;
using kl::test::docker_inspect;
using kl::test::EngineLitter;
using kl::test::PtySession;
using kl::test::TempDir;
using kl::test::write_text;
using testing::HasSubstr;
using testing::Not;

struct Deployment {
    EngineLitter litter;
    TempDir home, bin, host_dir;
    std::string uid = kl::test::unique_name("upd");
    std::string network = litter.network("updnet");
    std::string volume = litter.volume("upddata");
    std::string container = litter.container("updapp");
    std::string species = "postgres";
    std::string inputs = "  password: s3cret-input\n";
    std::string volumes_yaml;
    std::uint16_t port = 5432;
    // The test image idling by default: a recreated container runs the
    // image's own command.
    std::string image = litter.image("updidle");

    Deployment() {
        litter.also_container(container + "_backup");
        EXPECT_TRUE(docker_cmd({"tag", kl::test::test_image(), "alpine"}).success());
        kl::test::make_idle_image(litter, image);
        kl::test::write_into_volume(volume, "f", "kept\n");
        volumes_yaml = fmt::format(R"(- name: data
  host_path: ''
  container_path: /data
  docker_volume: {}
  volume_type: named
  mode: rw
  persistent: true
)",
                                   volume);
        const std::string real_docker = "/usr/bin/docker";
        // With KL_REGISTRY_IMAGE set, a pull stands for a registry whose tag
        // names other content now: the pulled reference is tagged onto that
        // image.
        write_text(bin / "docker", "#!/bin/sh\nexport DOCKER_HOST=\"$KL_REAL_DOCKER_HOST\"\n"
                                   "printf '%s\\n' \"$*\" >> \"$KL_ARGV_LOG\"\n"
                                   "if [ \"$1\" = pull ] && [ -n \"$KL_REGISTRY_IMAGE\" ]; then for last; do :; done\n"
                                   "  exec " + real_docker + " tag \"$KL_REGISTRY_IMAGE\" \"$last\"\nfi\n"
                                   // With KL_KILL_AFTER_RM set, the program is killed right
                                   // after its first removal of a container.
                                   "if [ \"$1\" = rm ] && [ -n \"$KL_KILL_AFTER_RM\" ]; then\n"
                                   "  " + real_docker + " \"$@\"; kill -9 $PPID; exit 0\nfi\n"
                                   // With KL_STALL naming a file, every inspect after a
                                   // container's start outlasts the program's time limit.
                                   "if [ \"$1\" = inspect ] && [ -n \"$KL_STALL\" ] && [ -e \"$KL_STALL\" ]; then sleep 60; fi\n"
                                   "if [ \"$1\" = start ] && [ -n \"$KL_STALL\" ]; then\n"
                                   "  " + real_docker + " \"$@\"; status=$?; : > \"$KL_STALL\"; exit $status\nfi\n"
                                   // With KL_TAMPER_LABEL naming a label, a creation gets
                                   // it with the value \"cut\"; with KL_TAMPER_ENV naming a
                                   // variable, docker reads that value for it, from the
                                   // env-file line on its stdin or its own environment.
                                   // With KL_CREATE_CONFIG naming a directory, a creation
                                   // runs under that client configuration.
                                   "if [ \"$1\" = create ] && [ -n \"$KL_CREATE_CONFIG\" ]; then\n"
                                   "  export DOCKER_CONFIG=\"$KL_CREATE_CONFIG\"\nfi\n"
                                   "if [ \"$1\" = create ] && [ -n \"$KL_TAMPER_LABEL\" ]; then\n"
                                   "  for a; do shift; case \"$a\" in \"$KL_TAMPER_LABEL\"=*) a=\"$KL_TAMPER_LABEL=cut\";; esac;"
                                   " set -- \"$@\" \"$a\"; done\nfi\n"
                                   "if [ \"$1\" = create ] && [ -n \"$KL_TAMPER_ENV\" ]; then\n"
                                   "  export \"$KL_TAMPER_ENV=cut\"\n"
                                   "  sed \"s/^$KL_TAMPER_ENV=.*/$KL_TAMPER_ENV=cut/\" | " + real_docker + " \"$@\"; exit $?\nfi\n"
                                   // With KL_UNJOINABLE naming a network and KL_GONE another
                                   // name of its length, a connection to the first reaches
                                   // docker as one to the second, which is not there.
                                   "if [ \"$1\" = network ] && [ \"$2\" = connect ] && [ -n \"$KL_UNJOINABLE\" ]; then\n"
                                   "  for a; do shift; [ \"$a\" = \"$KL_UNJOINABLE\" ] && a=\"$KL_GONE\"; set -- \"$@\" \"$a\"; done\n"
                                   "fi\n"
                                   "exec " + real_docker + " \"$@\"\n");
        std::filesystem::permissions(bin / "docker", std::filesystem::perms(0755));
    }
    void start(std::vector<std::string> extra = {}, std::vector<std::string> command = {}) {
        std::vector<std::string> args = {"run", "-d", "--name", container, "--network", network, "-v", volume + ":/data",
                                         "-e", "SECRET=a=b c", "-e", "PEM=-----BEGIN-----\nab\nFOO=bar\n",
                                         "-l", "rule=Host(`a`)&&x=y",
                                         // Carried by every container the program makes for an instance.
                                         "-l", "kl_uid=" + uid};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(image);
        args.insert(args.end(), command.begin(), command.end());
        auto r = docker_cmd(args);
        ASSERT_TRUE(r.success()) << r.err;
    }
    void write_manifest() {
        kl::test::write_manifest_fixture(home.path(), {.uid = uid,
                                                       .species = species,
                                                       .container = container,
                                                       .image = image,
                                                       .network = network,
                                                       .port = port,
                                                       .inputs = inputs,
                                                       .volumes = volumes_yaml});
    }
    std::string registry_image;  // what a pull of any tag brings; none when empty
    std::map<std::string, std::string> extra_env;
    // Through the Engine API rather than the command line.
    bool engine_api = false;
    // The judgement of a new container waits the least it may: for a test
    // whose containers idle, where what counts is what the new container
    // carries, not how long one that fails takes to fail.
    bool idle_waits = false;
    // Where the program finds the engine (a relay of the test's own, or the
    // private engine itself when empty).
    std::string engine_host;
    std::map<std::string, std::string> env() const {
        const std::string engine = engine_host.empty() ? kl::test::docker_host() : engine_host;
        std::map<std::string, std::string> e = {{"KESTROLANE_HOME", home.path().string()},
                {"DOCKER_HOST", engine_api ? engine : "unix://" + (bin / "no-engine.sock").string()},
                {"KESTROLANE_DOCKER_BIN", (bin / "docker").string()},
                {"PATH", bin.path().string() + ":/usr/bin:/bin"},
                {"KL_REAL_DOCKER_HOST", engine},
                {"KL_ARGV_LOG", (bin / "argv.log").string()},
                {"KL_REGISTRY_IMAGE", registry_image},
                {"NO_COLOR", "1"}};
        if (engine_api) e.erase("KESTROLANE_DOCKER_BIN");
        if (idle_waits) e[kl::kTestWaitsVariable] = "replacement_start=300ms,sample_window=300ms,health_poll=300ms";
        for (const auto& [k, v] : extra_env) e[k] = v;
        return e;
    }
    // The argv lines the program ran docker with that pull an image.
    std::vector<std::string> pulls() const {
        std::vector<std::string> out;
        std::istringstream in(argv_log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pull", 0) == 0) out.push_back(line);
        return out;
    }
    // Runs once the first question shows, before it is answered (something
    // done to the container while the menu waits).
    std::function<void()> at_first_question;
    // Runs `update <target>` at a terminal, giving each answer once its
    // question shows; the exit status.
    int update(const std::string& target, const std::vector<std::pair<std::string, std::string>>& dialogue,
               std::string& output) {
        const std::string binary = kl::test::kestrolane_binary();
        auto p = PtySession::exec(binary, {binary, "update", target}, env());
        std::size_t seen = 0;
        for (const auto& [question, answer] : dialogue) {
            if (!p.wait_for(question)) {
                output = p.screen();
                ADD_FAILURE() << "never asked: " << question << "\n" << output.substr(seen);
                return -1;
            }
            if (seen == 0 && at_first_question) at_first_question();
            seen = p.screen().size();
            p.type(answer + "\r");
        }
        int status = p.finish(std::chrono::seconds(90));
        output = p.screen();
        return status;
    }
    std::string manifest() const { return kl::read_file(home / "manifests" / uid / "manifest.yaml"); }
    // The container's command holds only in the container that first ran
    // it (the one whose host name its volume records): a recreation, which
    // carries the command and the volume but is another container, makes
    // one that fails its judgement, while the previous one put back holds
    // again. The image's own command ends at once.
    void start_on_an_image_that_ends() {
        const std::string seed = litter.container("updexitseed");
        ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
        image = litter.image("updexits");
        ASSERT_TRUE(docker_cmd({"commit", "--change", R"(CMD ["sh", "-c", "echo needs-its-arguments >&2; exit 2"])",
                                seed, image})
                        .success());
        start({"--restart", "unless-stopped"},
              {"sh", "-c",
               "h=$(hostname); [ -e /data/owner ] || echo \"$h\" > /data/owner; "
               "[ \"$(cat /data/owner)\" = \"$h\" ] || { echo needs-its-arguments >&2; exit 2; }; "
               "trap 'exit 0' TERM; sleep 3600 & wait"});
    }
    // The record names the container that runs now by its whole id, and
    // `verify` finds nothing to flag.
    void expect_record_names_the_running_container() const {
        const std::string running = docker_inspect(container, "{{.Id}}");
        ASSERT_EQ(running.size(), 64u) << running;
        EXPECT_EQ(kl::manifest::load_manifest(home.path(), uid).container.id, running);
        auto verified = kl::test::run_kestrolane({"verify", uid, "-o", "json"}, env());
        ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
        const auto data = nlohmann::json::parse(verified.out).at("data");
        for (const auto& check : data.at("checks")) EXPECT_EQ(check.at("status"), "pass") << check.dump();
        EXPECT_EQ(data.at("compliant"), true);
    }

    // The server answers the latest postgres template (version 2.0) with
    // `image`, and the home points at it.
    void serve_postgres_template(kl::test::VornServer& server, const std::string& image) {
        const auto colon = image.rfind(':');
        server.on("GET", "/api/v1/templates/postgres",
                  kl::test::VornServer::Reply{
                      200, kl::test::VornServer::envelope(
                               "template", fmt::format(R"({{"kind":"Asset","version":"2.0","metadata":{{"slug":"postgres"}},
                                                           "image":{{"base":"{}","variants":[{{"tag":"{}"}}]}}}})",
                                                       image.substr(0, colon), image.substr(colon + 1)))});
        write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
    }
    std::string argv_log() const { return kl::read_file_if_exists(bin / "argv.log").value_or(""); }
    // The menu's template upgrade to `image` served as version 2.0, with the
    // volume backup and the go-ahead; the exit status. The backup volume's
    // file is read into `backup_data` ("" without one) and the volume removed.
    int upgrade_template_to(const std::string& image, std::string& out, std::string& backup_data) {
        kl::test::VornServer server;
        serve_postgres_template(server, image);
        int status = update(uid, {{"Select [1-8]", "5"},
                                  {"Create backup before upgrade? (recommended)", "y"},
                                  {"Proceed with upgrade?", "y"}},
                            out);
        const std::string backup_volume = volume + "_upgrade_backup";
        backup_data = kl::test::read_from_volume(backup_volume, "f");
        docker_cmd({"volume", "rm", "-f", backup_volume});
        return status;
    }
};

// The menu's "Port exposure" to localhost, the internal port the manifest's,
// published on `external`, and the go-ahead.
std::vector<std::pair<std::string, std::string>> localhost_port_change(int external = kl::test::free_port()) {
    return {{"Select [1-8]", "1"},
            {"Select [1-5]", "2"},
            {"Internal port (container) (0-65535) [5432]", ""},
            {"External port", std::to_string(external)},
            {"Proceed?", "y"}};
}

TEST(UpdateCommandEngine, PortExposurePublishesTheChosenPortAndRewritesTheManifest) {
    Deployment d;
    d.start({"-p", "127.0.0.1::53/udp"});
    d.write_manifest();
    const int external = kl::test::free_port();
    std::string out;
    int status = d.update(d.uid, localhost_port_change(external), out);
    ASSERT_EQ(status, 0) << out;
    for (const auto* line : {"Found manifest for this deployment.", "Add key-file", "Upgrade to latest template",
                             "Container updated successfully!", "Manifest updated."})
        EXPECT_THAT(out, HasSubstr(line));
    // The menus without a question of their own show their list at once.
    EXPECT_THAT(out, HasSubstr("What would you like to change?\r\n  1) Port exposure\r\n"));
    EXPECT_THAT(out, HasSubstr("Port exposure options:\r\n  1) None - internal only (via Docker network)\r\n"));
    // Only the chosen binding is left; the rest of the container stays.
    EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"),
              fmt::format(R"({{"5432/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})", external));
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"kl_uid\"}}"), d.uid);
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"rule\"}}"), "Host(`a`)&&x=y");
    const std::string env = docker_inspect(d.container, "{{json .Config.Env}}");
    EXPECT_THAT(env, HasSubstr("\"SECRET=a=b c\""));
    // A value with line breaks comes through whole: none of its lines
    // becomes a variable of its own.
    EXPECT_THAT(env, HasSubstr(R"("PEM=-----BEGIN-----\nab\nFOO=bar\n")"));
    EXPECT_THAT(env, Not(HasSubstr(R"("FOO=)")));
    EXPECT_THAT(docker_inspect(d.container, "{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}"), d.volume + ":/data");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_THAT(d.manifest(), HasSubstr(fmt::format("host_port: {}", external)));
    EXPECT_THAT(d.manifest(), HasSubstr("container_port: 5432"));
    EXPECT_THAT(d.manifest(), HasSubstr("host_ip: 127.0.0.1"));
    EXPECT_THAT(d.argv_log(), Not(HasSubstr("a=b c")));
    EXPECT_THAT(d.argv_log(), Not(HasSubstr("FOO=bar")));
    d.expect_record_names_the_running_container();
}

// A recreation keeps the image the container ran: the tag, which a registry
// would now resolve to other content, is never pulled while the engine
// holds it.
TEST(UpdateCommandEngine, APortChangeRecreatesFromTheImageTheHostHolds) {
    Deployment d;
    d.start();
    d.write_manifest();
    const std::string held = docker_inspect(d.container, "{{.Image}}");
    d.registry_image = d.litter.image("updmoved");
    const std::string seed = d.litter.container("updseed2");
    ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
    ASSERT_TRUE(docker_cmd({"commit", "--change", "LABEL moved=yes", "--change", kl::test::kIdleCmdChange, seed,
                            d.registry_image})
                    .success());
    std::string out;
    int status = d.update(d.uid, localhost_port_change(), out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
    EXPECT_EQ(d.pulls(), std::vector<std::string>{}) << d.argv_log();
    EXPECT_EQ(docker_inspect(d.container, "{{.Image}}"), held);
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.image);
    EXPECT_EQ(docker_cmd({"image", "inspect", "--format", "{{.Id}}", d.image}).out, held + "\n");
}

TEST(UpdateCommandEngine, AFailedCreationLeavesTheOldContainerRunningUnderItsName) {
    Deployment d;
    d.start();
    d.write_manifest();
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    std::string out;
    // An address the host does not have: the new container cannot start.
    int status = d.update(d.container, {{"Select [1-8]", "1"},
                                        {"Select [1-5]", "4"},
                                        {"Internal port (container)", "80"},
                                        {"Bind IP address", "203.0.113.9"},
                                        {"External port", std::to_string(kl::test::free_port())},
                                        {"Proceed?", "y"}},
                          out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr("Failed to create container"));
    EXPECT_THAT(out, HasSubstr("Container restored from backup."));
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_THAT(d.manifest(), HasSubstr("ports: []"));
}

// A recreation passes no command on: a container given a command of its
// own, whose image's command ends at once, is replaced by one that does not
// hold. Each change judges its new container as `upgrade` does, puts the
// previous container back and ends with exit status 1; nothing is recorded.
TEST(UpdateCommandEngine, ARecreationWhoseContainerDoesNotHoldPutsThePreviousBack) {
    struct Case {
        std::string what;
        std::function<std::vector<std::pair<std::string, std::string>>(Deployment&)> dialogue;
        std::string error;
    };
    const Case cases[] = {
        {"port exposure",
         [](Deployment&) { return localhost_port_change(); },
         "Failed to create container: "},
        {"network",
         [](Deployment& d) {
             return std::vector<std::pair<std::string, std::string>>{
                 {"Select [1-8]", "3"}, {"New network name", d.litter.network_name("updheld")}, {"Proceed?", "y"}};
         },
         "Failed to create container: "},
        {"recreate container",
         [](Deployment&) {
             return std::vector<std::pair<std::string, std::string>>{{"Select [1-8]", "7"},
                                                                     {"Proceed with recreate?", "y"}};
         },
         "Failed to recreate container: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Deployment d;
        d.start_on_an_image_that_ends();
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        std::string out;
        EXPECT_EQ(d.update(d.uid, c.dialogue(d), out), 1) << out;
        for (const std::string& line : {std::string("Container health check failed: "), std::string("  needs-its-arguments"),
                                        std::string("Container restored from backup."),
                                        "Error: " + c.error + "the new container failed its health check ("})
            EXPECT_THAT(out, HasSubstr(line));
        for (const auto* line : {"Container updated successfully!", "Container recreated successfully!", "Manifest updated."})
            EXPECT_THAT(out, Not(HasSubstr(line)));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Status}}"), old_id + " running");
        EXPECT_EQ(docker_inspect(d.container, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}{{end}}"), d.network);
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        EXPECT_EQ(d.manifest(), manifest_before);
    }
}

TEST(UpdateCommandEngine, NetworkChangeCreatesTheNetworkAndRecordsIt) {
    Deployment d;
    d.start();
    d.write_manifest();
    const std::string fresh = d.litter.network_name("updnew");
    std::string out;
    int status = d.update("postgres-never", {}, out);  // no such target, no container
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, HasSubstr("Container 'postgres-never' not found"));

    status = d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name [" + d.network + "]", fresh}, {"Proceed?", "y"}},
                      out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("Creating network '" + fresh + "'"));
    EXPECT_THAT(docker_inspect(d.container, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}{{end}}"), fresh);
    EXPECT_THAT(d.manifest(), HasSubstr("network: " + fresh));
    d.expect_record_names_the_running_container();
}

// The record of a network change lists the network the container is on
// and no other: `verify` finds nothing missing, and `verify --fix` does not
// connect the container again to the network it was moved off.
TEST(UpdateCommandEngine, AfterANetworkChangeVerifyFindsTheRecordClean) {
    Deployment d;
    d.start();
    d.write_manifest();
    // The container's networks recorded as a live deployment's record holds them.
    auto recorded = kl::test::run_kestrolane({"recovery", "snapshot", d.uid}, d.env());
    ASSERT_EQ(recorded.exit_code, 0) << recorded.out << recorded.err;
    ASSERT_THAT(d.manifest(), HasSubstr("  networks:\n  - " + d.network + "\n"));
    const auto attached = [&] {
        return docker_inspect(d.container, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}");
    };
    const auto verify = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"verify", d.uid});
        auto r = kl::test::run_kestrolane(args, d.env());
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return r.out;
    };
    ASSERT_EQ(nlohmann::json::parse(verify({"-o", "json"})).at("data").at("compliant"), true);

    const std::string moved = d.litter.network_name("updmoved");
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name", moved}, {"Proceed?", "y"}}, out), 0) << out;
    ASSERT_EQ(attached(), moved);

    const auto data = nlohmann::json::parse(verify({"-o", "json"})).at("data");
    for (const auto& check : data.at("checks")) EXPECT_EQ(check.at("status"), "pass") << check.dump();
    EXPECT_EQ(data.at("compliant"), true);
    const std::string fixed = verify({"--fix"});
    EXPECT_THAT(fixed, HasSubstr("All checks passed!"));
    EXPECT_THAT(fixed, Not(HasSubstr("Attempting to fix issues")));
    EXPECT_EQ(attached(), moved);
}

TEST(UpdateCommandEngine, VolumesAreSwappedWithTheirDataRemovedAndAdded) {
    Deployment d;
    d.start();
    d.write_manifest();
    const std::string second = d.litter.volume("upddata2");
    std::string out;
    int status = d.update(d.uid, {{"Select [1-8]", "2"},
                                  {"Select [1-4]", "2"},
                                  {"Select [1-2]", "1"},
                                  {"New host path or volume name", second},
                                  {"Select [1-3]", "2"},
                                  {"Proceed?", "y"}},
                          out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("Data migrated successfully!"));
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}"), second + ":/data");
    EXPECT_EQ(kl::test::read_from_volume(second, "f"), "kept\n");
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
    EXPECT_THAT(d.manifest(), HasSubstr("docker_volume: " + second));
    EXPECT_EQ(kl::manifest::load_manifest(d.home.path(), d.uid).container.id, docker_inspect(d.container, "{{.Id}}"));

    status = d.update(d.uid, {{"Select [1-8]", "2"}, {"Select [1-4]", "3"}, {"Select [1-2]", "1"}, {"Proceed?", "y"}},
                      out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("WARNING: This appears to be a data volume!"));
    EXPECT_EQ(docker_inspect(d.container, "{{len .Mounts}}"), "0");
    EXPECT_THAT(d.manifest(), HasSubstr("volumes: []"));

    const std::string conf = (d.host_dir / "conf" / "app.yaml").string();
    status = d.update(d.uid, {{"Select [1-8]", "2"},
                              {"Select [1-4]", "1"},
                              {"Host path (file or directory)", conf},
                              {"Create it?", "y"},
                              {"Container path", "/etc/app.yaml"},
                              {"Select [1-2]", "2"},
                              {"Proceed?", "y"}},
                      out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::is_regular_file(conf));
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Source}}:{{.Destination}}:{{.RW}}{{end}}"),
              conf + ":/etc/app.yaml:false");
    EXPECT_THAT(d.manifest(), HasSubstr("container_path: /etc/app.yaml"));
    EXPECT_THAT(d.manifest(), HasSubstr("mode: ro"));
    d.expect_record_names_the_running_container();
}

std::string unix_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// The containers that mounted `volume` from the moment `since` (unix_now())
// until now, by id: a container that copies a volume's data shows here. The
// moments keep their nanoseconds: a whole second would take in the mount of a
// container started just before, in the same second.
std::vector<std::string> mounted_by(const std::string& volume, const std::string& since) {
    auto r = docker_cmd({"events", "--since", since, "--until", unix_now(), "--filter",
                         "type=volume", "--filter", "event=mount", "--filter", "volume=" + volume, "--format",
                         "{{.Actor.Attributes.container}}"});
    EXPECT_TRUE(r.success()) << r.err;
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// "Migrate data to new location" reads each volume's mount point with
// `volume inspect --format {{.Mountpoint}}` and runs "the host program "cp"
// with "-a", the old mount point followed by "/.", and the target, directly
// on the host": the files keep their owner, mode and links, no container
// mounts the old volume for the copy (so no image is needed), a copy that
// fails says "Migration failed, data may be incomplete", and a `cp` that
// cannot be started is an error.
class UpdateVolumeMigration : public ::testing::TestWithParam<kl::docker::Backend> {};

TEST_P(UpdateVolumeMigration, CopiesOnTheHostBetweenTheMountPoints) {
    Deployment d;
    d.engine_api = GetParam() == kl::docker::Backend::engine_api;
    ASSERT_TRUE(docker_cmd({"run", "--rm", "-v", d.volume + ":/data", kl::test::test_image(), "sh", "-c",
                            "mkdir /data/sub && echo deep > /data/sub/g && chown 1234:5678 /data/sub/g && "
                            "chmod 0640 /data/sub/g && ln -s sub/g /data/link"})
                    .success());
    d.start();
    d.write_manifest();
    const auto swap_to = [&](const std::string& fresh, std::vector<std::pair<std::string, std::string>> rest,
                             std::string& out) {
        std::vector<std::pair<std::string, std::string>> dialogue = {
            {"Select [1-8]", "2"}, {"Select [1-4]", "2"}, {"Select [1-2]", "1"}, {"New host path or volume name", fresh}};
        dialogue.insert(dialogue.end(), rest.begin(), rest.end());
        return d.update(d.uid, dialogue, out);
    };
    const auto expect_tree = [](const std::filesystem::path& root) {
        EXPECT_EQ(kl::read_file(root / "f"), "kept\n");
        EXPECT_EQ(kl::read_file(root / "sub/g"), "deep\n");
        struct stat st {};
        ASSERT_EQ(::lstat((root / "sub/g").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(std::filesystem::read_symlink(root / "link"), "sub/g");
    };

    // Into a new volume, created for it.
    const std::string second = d.litter.volume("upddata2");
    std::string since = unix_now();
    std::string out;
    ASSERT_EQ(swap_to(second, {{"Select [1-3]", "2"}, {"Proceed?", "y"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("→ Migrating data...\r\n  ✓ Data migrated successfully!"));
    EXPECT_THAT(mounted_by(d.volume, since), ::testing::IsEmpty()) << "a container mounted the old volume to copy it";
    // The events do show mounts: the new container's own.
    EXPECT_EQ(mounted_by(second, since), std::vector<std::string>{docker_inspect(d.container, "{{.Id}}")});
    expect_tree(docker_inspect(second, "{{.Mountpoint}}"));
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}"), second + ":/data");

    // A copy that fails is a warning; the swap may still be declined.
    const std::filesystem::path blocker = d.host_dir / "blocker";
    write_text(blocker, "a file, not a directory");
    ASSERT_EQ(swap_to(blocker.string(), {{"Select [1-3]", "2"}, {"Proceed?", "n"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("  ⚠ Migration failed, data may be incomplete"));
    EXPECT_THAT(out, HasSubstr("Cancelled."));
    EXPECT_EQ(kl::read_file(blocker), "a file, not a directory");

    // Without a `cp` to start, the swap stops with an error and changes
    // nothing.
    d.extra_env["PATH"] = d.bin.path().string();
    const std::string third = d.litter.volume("upddata3");
    EXPECT_NE(swap_to(third, {{"Select [1-3]", "2"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("No such file or directory"));
    EXPECT_THAT(out, Not(HasSubstr("Data migrated successfully!")));
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}"), second + ":/data");
    d.extra_env.clear();

    // Into a host path, made for it.
    const std::filesystem::path moved = d.host_dir / "moved";
    since = unix_now();
    ASSERT_EQ(swap_to(moved.string(), {{"Create it?", "y"}, {"Select [1-3]", "2"}, {"Proceed?", "y"}}, out), 0)
        << out;
    EXPECT_THAT(out, HasSubstr("  ✓ Data migrated successfully!"));
    EXPECT_THAT(mounted_by(second, since), ::testing::IsEmpty()) << "a container mounted the old volume to copy it";
    expect_tree(moved);
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Source}}:{{.Destination}}{{end}}"),
              moved.string() + ":/data");
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
}

INSTANTIATE_TEST_SUITE_P(BothBackends, UpdateVolumeMigration,
                         ::testing::Values(kl::docker::Backend::engine_api, kl::docker::Backend::command_line),
                         [](const ::testing::TestParamInfo<kl::docker::Backend>& info) {
                             return info.param == kl::docker::Backend::engine_api ? std::string("EngineApi")
                                                                                  : std::string("CommandLine");
                         });

// The host's key-files directory of a test container, removed with it.
struct AssetsDir {
    std::filesystem::path own;
    // Its key-files directory, made as the program makes it (the
    // container's directory and the key-files directory root's alone),
    // holding `files` (name and content).
    std::filesystem::path key_files(const std::vector<std::pair<std::string, std::string>>& files) const {
        const std::filesystem::path keys = own / "key-files";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(own, std::filesystem::perms(0700));
        std::filesystem::permissions(keys, std::filesystem::perms(0700));
        for (const auto& [name, content] : files) write_text(keys / name, content);
        return keys;
    }
    ~AssetsDir() {
        std::error_code ec;
        std::filesystem::remove_all(own, ec);
    }
};

TEST(UpdateCommandEngine, RestartAndRecreateFromTheManifest) {
    Deployment d;
    d.start();
    d.write_manifest();
    const std::string started = docker_inspect(d.container, "{{.State.StartedAt}}");
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "6"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("Container restarted!"));
    EXPECT_NE(docker_inspect(d.container, "{{.State.StartedAt}}"), started);

    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "7"}, {"Proceed with recreate?", "y"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("Container recreated successfully!"));
    // Docker's Source of each mount: a named volume shows where its data
    // lies on the host, not its name.
    const std::string mountpoint =
        docker_cmd({"volume", "inspect", "--format", "{{.Mountpoint}}", d.volume}).out;
    ASSERT_FALSE(mountpoint.empty());
    EXPECT_THAT(out, HasSubstr("Current mounts:\r\n  " + mountpoint.substr(0, mountpoint.size() - 1) +
                               " → /data\r\n"));
    EXPECT_NE(docker_inspect(d.container, "{{.Id}}"), old_id);
    const std::string env = docker_inspect(d.container, "{{json .Config.Env}}");
    EXPECT_THAT(env, HasSubstr("\"POSTGRES_PASSWORD=s3cret-input\""));
    EXPECT_THAT(env, HasSubstr("\"SECRET=a=b c\""));
    EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}"), d.volume + ":/data");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_THAT(d.argv_log(), Not(HasSubstr("s3cret-input")));
}

// A restart Docker refuses (the container's bind source is gone) fails with
// "Failed to restart container: " and docker's own words, whole as docker
// wrote them (its line break kept), on both back-ends: the menu's restart,
// and the one the key-file menu offers after an edit.
TEST(UpdateCommandEngine, ARefusedRestartQuotesDocker) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> dialogue;
        bool key_file;
    };
    const std::vector<Case> cases = {
        {"restart container", {{"Select [1-8]", "6"}}, false},
        {"restart after a key file's edit",
         {{"Select [1-8]", "4"}, {"Select [1-5]", "2"}, {"Select [1-1]", "1"},
          {"Restart container to apply changes?", "y"}},
         true},
    };
    for (const bool engine_api : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "engine api: " : "command line: ") + c.name);
            Deployment d;
            d.engine_api = engine_api;
            d.extra_env["EDITOR"] = "true";
            const std::filesystem::path source = d.host_dir / "mounted";
            std::filesystem::create_directories(source);
            d.start({"--mount", "type=bind,src=" + source.string() + ",dst=/x"});
            d.write_manifest();
            const AssetsDir assets{"/data/assets/" + d.container};
            if (c.key_file) assets.key_files({{"app.cnf", "a=1\n"}});
            std::filesystem::remove_all(source);
            std::string out;
            EXPECT_EQ(d.update(d.uid, c.dialogue, out), 1) << out;
            // What docker itself says to the same restart, asked by the
            // container's name, as the terminal shows it.
            const auto docker_says = kl::test::docker_program({"restart", d.container});
            ASSERT_FALSE(docker_says.success());
            std::string shown;
            for (const char ch : docker_says.err) shown += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            EXPECT_THAT(out, HasSubstr("Error: Failed to restart container: Error response from daemon: Cannot "
                                       "restart container " +
                                       d.container + ": "))
                << out;
            EXPECT_THAT(out, HasSubstr("Error: Failed to restart container: " + shown + "\r\n")) << out;
            EXPECT_THAT(out, Not(HasSubstr("status 5")));
        }
    }
}

// The lines of the new container's mounts (those it takes, those it drops)
// come once the old container is stopped and kept as its backup, right
// before the creating line: the recreation from the manifest and the
// removal of a key file, on both back-ends.
TEST(UpdateCommandEngine, TheMountLinesComeBetweenTheBackupAndTheCreation) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> dialogue;
        bool key_file;
        std::string expected;  // `{volume}` stands for the deployment's volume
    };
    const std::vector<Case> cases = {
        {"recreate container",
         {{"Select [1-8]", "7"}, {"Proceed with recreate?", "y"}},
         false,
         "→ Stopping container...\r\n→ Creating backup...\r\n  {volume} → /data\r\n→ Creating container...\r\n"},
        {"remove a key file",
         {{"Select [1-8]", "4"}, {"Select [1-5]", "4"}, {"Select [1-1]", "1"}, {"Proceed with removal?", "y"}},
         true,
         "→ Stopping container...\r\n→ Creating backup...\r\n  → Removing mount: /etc/app.cnf\r\n"
         "→ Creating container without key-file...\r\n"},
    };
    for (const bool engine_api : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "engine api: " : "command line: ") + c.name);
            Deployment d;
            d.engine_api = engine_api;
            const AssetsDir assets{"/data/assets/" + d.container};
            std::vector<std::string> extra;
            if (c.key_file) {
                const auto keys = assets.key_files(
                    {{"app.cnf", "a=1\n"}, {"app.cnf.meta.json", R"({"container_path":"/etc/app.cnf"})"}});
                extra = {"-v", (keys / "app.cnf").string() + ":/etc/app.cnf:ro"};
            }
            d.start(extra);
            d.write_manifest();
            std::string out;
            ASSERT_EQ(d.update(d.uid, c.dialogue, out), 0) << out;
            std::string expected = c.expected;
            if (const auto at = expected.find("{volume}"); at != std::string::npos) expected.replace(at, 8, d.volume);
            EXPECT_THAT(out, HasSubstr(expected)) << out;
        }
    }
}

// A stopped container keeps the ports it publishes across a change of
// another setting: the network change recreates it publishing the same
// binding, on both back-ends.
TEST(UpdateCommandEngine, AStoppedContainerKeepsItsPublishedPortsAcrossANetworkChange) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "engine api" : "command line");
        Deployment d;
        d.engine_api = engine_api;
        const int published = kl::test::free_port();
        d.start({"-p", fmt::format("127.0.0.1:{}:80", published)});
        d.write_manifest();
        // Stopped as its trap says (exit status 0), not killed at the end of
        // a stop time-out it ignored while its shell was starting.
        ASSERT_TRUE(kl::test::wait_until_it_catches_sigterm(d.container));
        ASSERT_TRUE(docker_cmd({"stop", d.container}).success());
        ASSERT_EQ(docker_inspect(d.container, "{{.State.Status}} {{.State.ExitCode}}"), "exited 0");
        const std::string moved = d.litter.network("updmoved");
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name", moved}, {"Proceed?", "y"}}, out), 0)
            << out;
        EXPECT_THAT(out, HasSubstr(fmt::format("  Ports:      80/tcp=127.0.0.1:{}\r\n", published)));
        EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"),
                  fmt::format(R"({{"80/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})", published));
    }
}

TEST(UpdateCommandEngine, TroubledContainersShowTheProblemMenu) {
    {
        Deployment d;
        d.start({}, {"sh", "-c", "echo dying; exit 137"});
        d.write_manifest();
        ASSERT_TRUE(kl::test::wait_until([&] { return docker_inspect(d.container, "{{.State.Status}}") == "exited"; }));
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "5"}, {"Select [1-8]", "8"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container Problem Detected"));
        EXPECT_THAT(out, HasSubstr("Exit Code:     137"));
        EXPECT_THAT(out, HasSubstr("Container exited with error code 137. Check logs."));
        EXPECT_THAT(out, HasSubstr("  dying"));
        EXPECT_THAT(out, HasSubstr("What would you like to change?"));
        EXPECT_THAT(out, Not(HasSubstr("Health:")));
    }
    {
        Deployment d;
        d.start({"--restart", "always"}, {"sh", "-c", "exit 1"});
        d.write_manifest();
        // The menu calls a container a restart loop when its one reading
        // finds it restarting with four restarts or more. Between two
        // restarts the container runs for a moment, and the engine's pause
        // before the next start doubles with every restart (0.1 s, 0.2 s,
        // ...). The update starts just as the container enters the pause
        // after its sixth restart, over three seconds long: the update's
        // reading falls inside it however slowly the engine got there.
        std::string seen;
        ASSERT_TRUE(kl::test::wait_until(
            [&] {
                const std::string before = seen;
                seen = docker_inspect(d.container, "{{.State.Status}} {{.RestartCount}}");
                return !before.empty() && before != seen && seen.rfind("restarting ", 0) == 0 &&
                       std::atoi(seen.c_str() + 11) >= 6;
            },
            std::chrono::seconds(300)))
            << "last seen: " << seen;
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "3"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container is in restart loop"));
        EXPECT_THAT(out, HasSubstr("Restart Count: "));
        EXPECT_THAT(out, HasSubstr("Container stopped."));
    }
}

// The problem menu's "Stop container" stops as `docker stop` does: the
// container's own stop time-out passes before a kill, so a service that
// needs longer than Docker's default 10 s shuts down cleanly. On both
// back-ends.
TEST(UpdateCommandEngine, TheProblemMenuStopsWithTheContainersOwnStopTimeOut) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "engine api" : "command line");
        Deployment d;
        d.engine_api = engine_api;
        d.start({"--stop-timeout", "40", "--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"},
                {"sh", "-c", "trap 'sleep 13; echo clean > /data/shutdown; exit 0' TERM; sleep 3600 & wait"});
        d.write_manifest();
        ASSERT_TRUE(kl::test::wait_until(
            [&] { return docker_inspect(d.container, "{{.State.Health.Status}}") == "unhealthy"; }));
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "3"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container stopped."));
        EXPECT_EQ(kl::test::read_from_volume(d.volume, "shutdown"), "clean\n")
            << "the container was killed before its own stop time-out";
    }
}

TEST(UpdateCommandEngine, RecoveryModeRecreatesARemovedContainerFromItsManifest) {
    Deployment d;
    d.species = "app";
    d.inputs = "  db_password: file:secrets/db_password\n  empty: ''\n  gr\xc3\xb6\xc3\x9f" "e_\xc3\xbcnit: kg\n";
    // Beside the named volume, a bind mount: it has no volume name to list.
    d.volumes_yaml += fmt::format(R"(- name: conf
  host_path: {}
  container_path: /etc/app
  docker_volume: ''
  volume_type: bind
  mode: ro
  persistent: true
)",
                                  d.host_dir.path().string());
    d.write_manifest();
    write_text(d.home / "manifests" / d.uid / "secrets" / "db_password", "from-secret-file");
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "1"}}, out), 0) << out;
    for (const std::string& line : {std::string("Container not found - using manifest data"),
                                   std::string("Container Recovery Mode"),
                                   std::string("Secrets:      1 available (db_password)"),
                                   "Volumes:      1 exist (" + d.volume + ")\r\n", std::string("Recovery Score: 95/100"),
                                   std::string("Container recreated!"), "  Name: " + d.container + "\r\n",
                                   "  ID:   " + docker_inspect(d.container, "{{.Id}}").substr(0, 12) + "\r\n",
                                   std::string("Status: running")})
        EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, Not(HasSubstr("missing (")));
    EXPECT_EQ(d.pulls(), std::vector<std::string>{}) << d.argv_log();
    EXPECT_THAT(out, Not(HasSubstr("What would you like to change?")));
    // The volume recorded without a host path keeps its data.
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/data/f"}).out, "kept\n");
    const std::string env = docker_inspect(d.container, "{{json .Config.Env}}");
    EXPECT_THAT(env, HasSubstr("\"DB_PASSWORD=from-secret-file\""));
    // Full Unicode upper-casing: "größe_ünit" gives "GRÖSSE_ÜNIT".
    EXPECT_THAT(env, HasSubstr("\"GR\xc3\x96SSE_\xc3\x9cNIT=kg\""));
    EXPECT_THAT(env, Not(HasSubstr("EMPTY=")));
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"kl_species\"}} {{index .Config.Labels \"kl_managed\"}}"),
              "app true");
    EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"), "{}");
    EXPECT_THAT(d.argv_log(), Not(HasSubstr("from-secret-file")));
}

// A container found by its name alone: its command arguments are warned
// about, and the menu has six entries, "Restart container" the fourth. The
// same container with a manifest gets no warning and the manifest's entries.
TEST(UpdateCommandEngine, WithoutAManifestCommandArgumentsAreWarnedAboutAndTheMenuHasSixEntries) {
    Deployment d;
    d.start({}, {"sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"});
    std::string out;
    ASSERT_EQ(d.update(d.container, {{"Select [1-6]", "6"}}, out), 0) << out;
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "═";
    const std::string block = rule + "\r\n ⚠ Container has CLI args (no manifest)\r\n" + rule +
                              "\r\n\r\n  Este container usa 3 args de linha de comando.\r\n"
                              "  Ao recriar, esses args serão preservados.\r\n"
                              "  A configuração deve vir de config files (template),\r\n  não de CLI args.\r\n\r\n"
                              "  Se este container foi criado manualmente, considere:\r\n"
                              "    kestrolane deploy --species " + d.container +
                              "\r\n  para migrar para o modelo gerenciado por template.\r\n\r\n";
    EXPECT_THAT(out, HasSubstr("No manifest found - inspecting container directly...\r\n"));
    EXPECT_THAT(out, HasSubstr("  Cmd:        3 args\r\n"));
    EXPECT_THAT(out, HasSubstr(block));
    EXPECT_THAT(out, HasSubstr("  3) Network\r\n  4) Restart container\r\n  5) Recreate container\r\n  6) Cancel\r\n"));
    EXPECT_THAT(out, Not(HasSubstr("  UID:")));
    EXPECT_THAT(out, HasSubstr("Cancelled."));

    d.write_manifest();
    ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "8"}}, out), 0) << out;
    EXPECT_THAT(out, Not(HasSubstr("CLI args")));
    EXPECT_THAT(out, HasSubstr("  UID:        " + d.uid + "\r\n"));
    EXPECT_THAT(out, HasSubstr("  4) Add key-file\r\n  5) Upgrade to latest template\r\n"));
}

// The configuration shown is read from the container's whole inspect
// document, alike on both back-ends: a command argument holding a line break
// is one argument (shown escaped on its line), the first binding of each
// published port and the first network as they stand. Docker is asked about
// the container a few times in all, never a field at a time (a reading of
// each field, each after a resolution of the name, took some twenty docker
// runs): through the command line no docker run asks for one field, and
// through the Engine API no docker runs at all.
TEST(UpdateCommandEngine, TheConfigurationIsReadWholeFromOneDocumentOnBothBackEnds) {
    Deployment d;
    d.start({"-p", "127.0.0.1::5432"}, {"sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait\n# a second line", ""});
    d.write_manifest();
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    const std::string port = docker_inspect(d.container, "{{(index (index .NetworkSettings.Ports \"5432/tcp\") 0).HostPort}}");
    const std::string shown = "  Container:  " + d.container + "\n  Image:      " + d.image + "\n  Network:    " +
                              d.network + "\n  Status:     running\n  Ports:      5432/tcp=127.0.0.1:" + port +
                              "\n  Volumes:\n    - " + d.volume + " → /data\n  Cmd:        4 args\n    sh\n    -c\n"
                              "    trap 'exit 0' TERM; sleep 3600 & wait\\n# a second line\n    \n\n";
    // The inspect of the container, by its name or its id.
    const auto names_it = [&](const std::string& request) {
        return request.ends_with("/containers/" + d.container + "/json") || request.ends_with("/containers/" + id + "/json");
    };
    std::map<bool, std::string> outs;
    for (const bool engine_api : {false, true}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        d.engine_api = engine_api;
        std::optional<kl::test::EngineRelay> relay;
        if (engine_api) d.engine_host = relay.emplace().docker_host();
        std::filesystem::remove(d.bin / "argv.log");
        auto r = kl::test::run_kestrolane({"update", d.uid}, d.env());  // no terminal: it stops at the menu
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(shown));
        outs[engine_api] = r.out;
        std::vector<std::string> runs;
        std::istringstream log(d.argv_log());
        for (std::string line; std::getline(log, line);) {
            EXPECT_FALSE(engine_api) << "docker ran through the Engine API: " << line;
            EXPECT_THAT(line, Not(HasSubstr("--format"))) << line;
            runs.push_back(line);
        }
        EXPECT_LE(runs.size(), 3u) << d.argv_log();
        if (relay) {
            const auto requests = relay->requests();
            EXPECT_LE(std::count_if(requests.begin(), requests.end(), names_it), 2) << testing::PrintToString(requests);
            // The image the container was made from is asked only by a
            // recreation, which tells what the container took from it from
            // what it was given: the menu needs none of it.
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                    [](const std::string& r) { return r.find("/images/") != std::string::npos; }),
                      0)
                << testing::PrintToString(requests);
            EXPECT_LE(requests.size(), 4u) << testing::PrintToString(requests);
        }
    }
    EXPECT_EQ(outs[false], outs[true]);
}

TEST(UpdateCommandEngine, MachineFormatsAndMissingTerminalsAreRefused) {
    Deployment d;
    auto r = kl::test::run_kestrolane({"-o", "json", "update", "redis"}, d.env());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto envelope = nlohmann::json::parse(r.out);
    EXPECT_EQ(envelope["command"], "update");
    EXPECT_EQ(envelope["error"]["code"], "E5001");
    EXPECT_EQ(envelope["error"]["details"], nlohmann::json({{"target", "redis"}}));
    EXPECT_THAT(envelope["error"]["suggestion"].get<std::string>(), HasSubstr("kestrolane upgrade redis (for version"));

    d.start();
    d.write_manifest();
    r = kl::test::run_kestrolane({"update", d.uid}, d.env());  // no terminal: the first question fails
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Current configuration:"));
    // The menu is named, not spelled out in the error.
    EXPECT_THAT(r.err, HasSubstr("main menu (What would you like to change?): not a terminal"));
    EXPECT_THAT(r.err, Not(HasSubstr("Port exposure")));
    EXPECT_THAT(r.err, Not(HasSubstr("Select [")));
}

TEST(UpdateCommandEngine, TemplateUpgradeMovesTheDeploymentToTheServedVersion) {
    Deployment d;
    d.start({"-l", "kl_template_id=tpl_postgres", "-l", "kl_template_version=1.0"});
    d.write_manifest();
    const std::string next = d.litter.image("updnext");
    ASSERT_TRUE(docker_cmd({"tag", d.image, next}).success());
    std::string out, backup_data;
    int status = d.upgrade_template_to(next, out, backup_data);
    ASSERT_EQ(status, 0) << out;
    for (const auto* line : {"Template Upgrade", "Species: postgres", "Latest template:  tpl_postgres_v2_0",
                             "(backup)", "Container is running!", "Upgrade completed successfully!"})
        EXPECT_THAT(out, HasSubstr(line));
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), next);
    EXPECT_EQ(docker_inspect(d.container,
                             "{{index .Config.Labels \"kl_template_id\"}} {{index .Config.Labels \"kl_template_version\"}}"),
              "tpl_postgres_v2_0 2.0");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/data/f"}).out, "kept\n");
    EXPECT_THAT(d.manifest(), HasSubstr("id: tpl_postgres_v2_0"));
    EXPECT_THAT(d.manifest(), HasSubstr("version: '2.0'"));
    // The record names what now runs, its container by the whole id: verify
    // finds nothing to flag.
    const auto recorded = kl::manifest::load_manifest(d.home.path(), d.uid);
    EXPECT_EQ(recorded.container.image, next);
    EXPECT_EQ(recorded.container.id, docker_inspect(d.container, "{{.Id}}"));
    auto verified = kl::test::run_kestrolane({"verify", d.uid, "-o", "json"}, d.env());
    ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    const auto data = nlohmann::json::parse(verified.out).at("data");
    for (const auto& check : data.at("checks")) EXPECT_EQ(check.at("status"), "pass") << check.dump();
    EXPECT_EQ(data.at("compliant"), true);
    // Each label once on the command line, the environment never.
    const std::string argv = d.argv_log();
    EXPECT_THAT(argv, HasSubstr("kl_template_id=tpl_postgres_v2_0"));
    EXPECT_THAT(argv, Not(HasSubstr("kl_template_id=tpl_postgres ")));
    EXPECT_THAT(argv, Not(HasSubstr("a=b c")));
    // Each named data volume is copied into its backup mounted at /backup.
    EXPECT_THAT(argv, HasSubstr("run --rm -v " + d.volume + ":/source:ro -v " + d.volume +
                                "_upgrade_backup:/backup alpine sh -c cp -a /source/. /backup/\n"));
    EXPECT_EQ(backup_data, "") << "the backup volume outlived the upgrade";
}

// The new image fails, and the template upgrade, judged as `upgrade`
// judges (the wait for the start, then the deploy's readiness rule), rolls
// back: the previous container, the volume backup and the record stay as
// they were. A command that ends at once under the deployment's policy
// (unless-stopped, as the program sets it) is restarted without end, so no
// look at a single moment tells; one that ends three seconds in still runs
// through a sample window taken right after the start, and is then left
// exited (no restart policy) or brought back by its policy: the program's
// whole wait before its judgement catches it.
TEST(UpdateCommandEngine, AFailingTemplateUpgradeRollsBackAndKeepsItsBackups) {
    struct Case {
        std::string name, command, policy;
        bool whole_waits;
    };
    const Case cases[] = {
        {"ends at once, restarted", R"(CMD ["true"])", "unless-stopped", false},
        {"ends three seconds in, restarted", R"(CMD ["sh", "-c", "sleep 3; exit 1"])", "unless-stopped", true},
        {"ends three seconds in, left exited", R"(CMD ["sh", "-c", "sleep 3; exit 1"])", "no", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deployment d;
        if (c.whole_waits) d.extra_env = kl::test::whole_waits();
        d.start({"--restart", c.policy, "-l", "kl_template_id=tpl_postgres", "-l", "kl_template_version=1.0"});
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        const std::string failing = d.litter.image("updfail");
        ASSERT_TRUE(docker_cmd({"commit", "--change", c.command, d.container, failing}).success());
        std::string out, backup_data;
        EXPECT_EQ(d.upgrade_template_to(failing, out, backup_data), 1) << out;
        for (const std::string& line : {std::string("Container health check failed: "),
                                        std::string("Rolling back to previous version..."),
                                        std::string("Rollback completed. Container restored to previous version."),
                                        "The volume backups are kept: " + d.volume + "_upgrade_backup"})
            EXPECT_THAT(out, HasSubstr(line));
        EXPECT_THAT(out, Not(HasSubstr("Container is running!")));
        EXPECT_THAT(out, Not(HasSubstr("Upgrade completed successfully!")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
        EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), d.image);
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        EXPECT_EQ(d.manifest(), manifest_before);
        EXPECT_EQ(backup_data, "kept\n");
    }
}

// A container's command arguments, and what the server says of the template
// it would move to, reach the terminal escaped; the text around them reads
// as before.
TEST(UpdateCommandEngine, CommandArgumentsAndServedTemplateTextsAreShownEscaped) {
    for (const auto& hostile : kl::test::hostile_terminal_texts()) {
        SCOPED_TRACE(hostile.name);
        Deployment d;
        const std::string image = d.litter.image("updargs");
        const std::string seed = d.litter.container("updargseed");
        ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
        // Through the image: a NUL cannot travel in a command line.
        const std::string cmd = nlohmann::json::array({"sh", "-c", "sleep 3600", hostile.text}).dump();
        ASSERT_TRUE(docker_cmd({"commit", "--change", "CMD " + cmd, seed, image}).success());
        // Created, not started: no process could be given a NUL.
        auto created = docker_cmd({"create", "--name", d.container, "--network", d.network, "-v", d.volume + ":/data",
                                   "-l", "kl_template_id=tpl_postgres", image});
        ASSERT_TRUE(created.success()) << created.err;
        d.image = image;
        d.write_manifest();
        kl::test::VornServer server;
        server.on("GET", "/api/v1/templates/postgres",
                  kl::test::VornServer::Reply{
                      200, kl::test::VornServer::envelope(
                               "template", nlohmann::json{{"kind", "Asset"},
                                                          {"version", "2.0" + hostile.text},
                                                          {"metadata", {{"slug", "postgres"}}},
                                                          {"image", "registry.example/app:2.0" + hostile.text}}
                                               .dump())});
        write_text(d.home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
        std::string out;
        int status = d.update(d.uid, {{"Select [1-8]", "5"},
                                      {"Create backup before upgrade? (recommended)", "n"},
                                      {"Proceed with upgrade?", "n"}},
                              out);
        EXPECT_EQ(status, 0) << out;
        for (const std::string& line : {"  Cmd:        4 args\r\n    sh\r\n    -c\r\n    sleep 3600\r\n    " +
                                            hostile.shown + "\r\n",
                                        "Latest version:   2.0" + hostile.shown + "\r\n",
                                        " → registry.example/app:2.0" + hostile.shown + "\r\n", std::string("Cancelled."),
                                        "  Image:      " + image + "\r\n"})
            EXPECT_THAT(out, HasSubstr(line));
        EXPECT_EQ(kl::test::raw_terminal_control(out), std::nullopt);
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "created");
    }
}

// The typed target, and the logs of a troubled container (its ten recent
// lines and the full logs), reach the terminal escaped.
TEST(UpdateCommandEngine, TheTypedTargetAndAContainersLogsAreShownEscaped) {
    Deployment d;
    for (const auto& hostile : kl::test::hostile_terminal_texts()) {
        SCOPED_TRACE(hostile.name);
        if (hostile.text.find('\0') != std::string::npos) continue;  // no argument holds a NUL
        auto r = kl::test::run_kestrolane({"update", "x" + hostile.text}, d.env());
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("→ Updating container: x" + hostile.shown + "\n"));
        EXPECT_EQ(r.err, "Error: Container 'x" + hostile.shown + "' not found\n");
        EXPECT_EQ(kl::test::raw_terminal_control(r.out + r.err), std::nullopt);
    }
    d.start({}, {"sh", "-c", "printf '" + kl::test::printf_octal(kl::test::hostile_log_lines()) + "'; exit 3"});
    d.write_manifest();
    ASSERT_TRUE(kl::test::wait_until([&] { return docker_inspect(d.container, "{{.State.Status}}") == "exited"; }));
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "1"}}, out), 0) << out;
    EXPECT_EQ(kl::test::missing_log_line(out, "Recent logs:", "=== Container Logs ===", "  "), std::nullopt) << out;
    EXPECT_EQ(kl::test::missing_log_line(out, "=== Container Logs ===", "", ""), std::nullopt) << out;
    EXPECT_EQ(kl::test::raw_terminal_control(out), std::nullopt);
}

// A template upgrade whose new container fails shows that container's recent
// logs escaped.
TEST(UpdateCommandEngine, AFailedTemplateUpgradeShowsTheNewContainersLogsEscaped) {
    Deployment d;
    write_text(d.host_dir / "hostile.log", kl::test::hostile_log_lines());
    d.start({"--restart", "no", "-v", d.host_dir.path().string() + ":/etc/app:ro", "-l",
             "kl_template_id=tpl_postgres", "-l", "kl_template_version=1.0"});
    d.write_manifest();
    const std::string failing = d.litter.image("updlogs");
    ASSERT_TRUE(docker_cmd({"commit", "--change", R"(CMD ["sh", "-c", "cat /etc/app/hostile.log; exit 1"])",
                            d.container, failing})
                    .success());
    std::string out, backup_data;
    EXPECT_EQ(d.upgrade_template_to(failing, out, backup_data), 1) << out;
    EXPECT_EQ(kl::test::missing_log_line(out, "Recent container logs:", "", "  "), std::nullopt) << out;
    EXPECT_EQ(kl::test::raw_terminal_control(out), std::nullopt);
}

// Recovery mode's "Add new key-file" creates or truncates the metadata
// file as any file: a new one gets the umask's mode, an existing one keeps
// its own; either way it is written, and readable by its user. On both
// back-ends.
TEST(UpdateCommandEngine, RecoveryModeAddsAKeyFileWhoseMetadataTakesTheUmasksModeOrKeepsItsOwn) {
    struct Case {
        const char* name;
        std::string key_file;
        std::optional<unsigned> existing;  // the metadata file's mode before, when there is one
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {"a new metadata file", "fresh.cnf", std::nullopt, 0640},
        {"an existing metadata file", "kept.cnf", 0604, 0604},
    };
    for (const bool engine_api : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "engine api: " : "command line: ") + c.name);
            Deployment d;
            d.engine_api = engine_api;
            d.write_manifest();  // no container
            const AssetsDir assets{"/data/assets/" + d.container};
            const std::filesystem::path keys = assets.key_files({{"app.cnf", "a=1\n"}});
            const std::filesystem::path meta = keys / (c.key_file + ".meta.json");
            if (c.existing) {
                write_text(keys / c.key_file, "old\n");
                write_text(meta, R"({"container_path":"/etc/old.cnf"})");
                std::filesystem::permissions(meta, std::filesystem::perms(*c.existing));
            }
            const std::string path = "/etc/app/" + c.key_file;
            std::string out;
            int status = -1;
            {
                const kl::test::ScopedUmask mask(027);  // the program's, inherited
                status = d.update(d.uid,
                                  {{"Select [1-5]", "3"},
                                   {"Select [1-5]", "3"},
                                   {"Key-file name (e.g., custom.cnf)", c.key_file},
                                   {"Container path (e.g., /etc/mysql/conf.d/custom.cnf)", path},
                                   {"Open in editor?", "n"}},
                                  out);
            }
            ASSERT_EQ(status, 0) << out;
            EXPECT_THAT(out, HasSubstr("Created: " + c.key_file));
            EXPECT_EQ(kl::read_file(keys / c.key_file), "# Add your configuration here\n");
            EXPECT_EQ(kl::test::file_mode(meta), c.expected);
            EXPECT_NE(kl::test::file_mode(meta) & 0400u, 0u);
            const auto written = nlohmann::json::parse(kl::read_file(meta));
            EXPECT_EQ(written.at("container_path"), path);
            EXPECT_TRUE(written.at("generated_at").is_string());
        }
    }
}

TEST(UpdateCommandEngine, RecoveryModeOffersTheKeyFilesOfTheGoneContainer) {
    Deployment d;
    d.write_manifest();  // no container
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-5]", "3"}, {"Create key-files directory?", "n"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("No key-files directory found."));
    EXPECT_THAT(out, HasSubstr("Expected at: /data/assets/" + d.container + "/key-files"));
    EXPECT_FALSE(std::filesystem::exists("/data/assets/" + d.container));
}

// SIGKILL at random moments of a port change's recreation: the next
// `update` mends what the killed one left before it shows its menu (the
// previous container back under its name, or the replacement standing),
// and "<name>_backup" never stays without its record.
TEST(UpdateCommandEngine, APortChangeKilledAtRandomMomentsIsMendedByTheNextUpdate) {
    // The deployment's image stops at once when asked: every recreation
    // stops it.
    Deployment d;
    d.start();
    d.write_manifest();
    const std::filesystem::path record = d.home / "set_aside" / (d.container + ".json");
    const int port = kl::test::free_port();
    const auto change = localhost_port_change(port);
    // Through the Engine API: a round is then not dozens of docker command
    // lines. The killed runs go through a relay that kills at a step; the
    // runs that mend reach the engine itself.
    kl::test::EngineRelay relay;
    auto env = d.env();
    env.erase("KESTROLANE_DOCKER_BIN");
    env["DOCKER_HOST"] = relay.docker_host();
    auto mending = env;
    mending["DOCKER_HOST"] = kl::test::docker_host();
    const std::string binary = kl::test::kestrolane_binary();
    const auto update = [&](const std::map<std::string, std::string>& with,
                            const std::vector<std::pair<std::string, std::string>>& dialogue, std::string& out) {
        auto p = PtySession::exec(binary, {binary, "update", d.uid}, with);
        for (const auto& [question, answer] : dialogue) {
            if (!p.wait_for(question)) break;
            p.type(answer + "\r");
        }
        const int status = p.finish(std::chrono::seconds(90));
        out = p.screen();
        return status;
    };
    std::string out;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(update(env, change, out), 0) << out;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Every change the run asks of the engine, in its order: the steps.
    const std::vector<std::string> steps = relay.changes();
    ASSERT_GE(steps.size(), 4u) << out;

    // A kill before the first step (the record written, nothing stopped)
    // and after each step (done in the engine, its answer never read): a
    // round that fails fails again when replayed. Then moments spread over
    // the span, drawn from the seed.
    struct Round {
        std::string what;
        int step = 0;  // 0: a moment of time
        bool after = false;
        kl::test::KillMoment moment;
    };
    std::vector<Round> rounds = {{"before " + steps.front(), 1, false, {}}};
    for (std::size_t i = 0; i < steps.size(); ++i)
        rounds.push_back({"after " + steps[i], static_cast<int>(i) + 1, true, {}});
    for (const auto& moment : kl::test::kill_moments({}, span, 4)) rounds.push_back({moment.describe(), 0, false, moment});
    int mended = 0;
    for (std::size_t round = 0; round < rounds.size() && !testing::Test::HasFailure(); ++round) {
        const Round& r = rounds[round];
        SCOPED_TRACE("round " + std::to_string(round) + ": killed " + r.what);
        {
            auto p = PtySession::exec(binary, {binary, "update", d.uid}, env);
            const pid_t pid = p.pid();
            relay.kill_at_change(r.step, r.after, [pid] { ::kill(pid, SIGKILL); });
            for (const auto& [question, answer] : change) {
                ASSERT_TRUE(p.wait_for(question)) << p.screen();
                p.type(answer + "\r");
            }
            if (r.step == 0) {
                EXPECT_TRUE(r.moment.await(pid)) << p.screen();
                ::kill(pid, SIGKILL);
                p.finish(std::chrono::seconds(90));
            } else {
                // Every round asks the same steps: the one killed at comes.
                EXPECT_EQ(p.finish(std::chrono::seconds(90)), 128 + SIGKILL) << p.screen();
            }
            relay.kill_at_change(0, false, {});
        }
        // The docker commands it had started end by themselves.
        ASSERT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", d.home.path().string()));
        if (docker_cmd({"inspect", d.container + "_backup"}).success()) {
            EXPECT_TRUE(std::filesystem::exists(record)) << "set aside without a record";
        }

        ASSERT_EQ(update(mending, {{"Select [1-8]", "8"}}, out), 0) << out;
        if (out.find("Interrupted recreation:") != std::string::npos) ++mended;
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true") << out;
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success()) << out;
        EXPECT_FALSE(std::filesystem::exists(record)) << out;
    }
    EXPECT_GT(mended, 0);
}

// A port or network change killed right after its backup container went,
// before the manifest was written: the replacement stands, and the next
// update writes the change its set-aside record carries, so that
// manifest.yaml says what the container does.
TEST(UpdateCommandEngine, AChangeKilledAfterItsBackupWentReachesTheManifestWithTheNextUpdate) {
    struct Case {
        const char* what;
        std::function<std::vector<std::pair<std::string, std::string>>(Deployment&)> dialogue;
        // The container's setting and what the manifest must then hold.
        std::function<std::string(Deployment&)> recorded;
    };
    const Case cases[] = {
        {"port exposure",
         [](Deployment&) { return localhost_port_change(); },
         [](Deployment& d) {
             return "host_port: " + docker_inspect(d.container, "{{(index (index .HostConfig.PortBindings \"5432/tcp\") 0).HostPort}}");
         }},
        {"network",
         [](Deployment& d) {
             return std::vector<std::pair<std::string, std::string>>{
                 {"Select [1-8]", "3"},
                 {"New network name [" + d.network + "]", d.litter.network_name("updkilled")},
                 {"Proceed?", "y"}};
         },
         [](Deployment& d) {
             return "network: " + docker_inspect(d.container, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}{{end}}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deployment d;
        d.start();
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::filesystem::path record = d.home / "set_aside" / (d.container + ".json");
        std::string out;
        d.extra_env["KL_KILL_AFTER_RM"] = "1";
        EXPECT_EQ(d.update(d.uid, c.dialogue(d), out), 128 + SIGKILL) << out;
        d.extra_env.clear();
        ASSERT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", d.home.path().string()));
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_NE(docker_inspect(d.container, "{{.Id}}"), old_id);
        ASSERT_TRUE(std::filesystem::exists(record));
        const std::string expected = c.recorded(d);
        EXPECT_THAT(d.manifest(), Not(HasSubstr(expected))) << "the killed run wrote the manifest";

        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "8"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Interrupted recreation:"));
        EXPECT_THAT(out, HasSubstr("stands"));
        EXPECT_THAT(d.manifest(), HasSubstr(expected));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
}

}  // namespace

namespace {

// The served postgres template with these key files.
void serve_key_files(Deployment& d, kl::test::VornServer& server, const std::string& key_files) {
    const auto colon = d.image.rfind(':');
    server.on("GET", "/api/v1/templates/postgres",
              kl::test::VornServer::Reply{
                  200, kl::test::VornServer::envelope(
                           "template", fmt::format(R"({{"kind":"Asset","version":"1.0","metadata":{{"slug":"postgres"}},
                                                      "image":{{"base":"{}","variants":[{{"tag":"{}"}}]}},
                                                      "key_files":{}}})",
                                                   d.image.substr(0, colon), d.image.substr(colon + 1), key_files))});
    write_text(d.home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
}

// "Add key-file" through the program, into the host's assets root: a
// template whose key files would share one host file, and a container
// directory or key-files directory another local user owns, are refused
// with both paths or the directory and its owner named; nothing is written,
// the container runs on untouched and no record is left. The same menu then
// writes and mounts the files where this user owns the directory.
TEST(UpdateCommandEngine, KeyFilesSharingAFileOrADirectoryAnotherUserOwnsAreRefusedWithNothingWritten) {
    Deployment d;
    d.write_manifest();
    d.start();
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    const AssetsDir assets{"/data/assets/" + d.container};
    const std::filesystem::path keys = assets.own / "key-files";
    const std::string good = R"([{"name":"A","container_path":"/etc/a/config.yml","template":"secret={{deploy.SECRET}}"}])";
    const std::vector<std::pair<std::string, std::string>> add = {{"Select [1-8]", "4"},
                                                                  {"Generate and mount key-files?", "y"}};
    struct Case {
        const char* what;
        std::string key_files;
        std::function<void()> prepare;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"two paths ending in one file name",
         R"([{"name":"A","container_path":"/etc/a/config.yml","template":"a"},
             {"name":"B","container_path":"/etc/b/config.yml","template":"b"}])",
         [] {},
         {"'config.yml'", "'/etc/a/config.yml'", "'/etc/b/config.yml'"}},
        {"the container's directory owned by nobody", good,
         [&] {
             std::filesystem::create_directories(assets.own);
             ASSERT_EQ(::chown(assets.own.c_str(), 65534, 65534), 0);
         },
         {assets.own.string() + " is owned by ", "(uid 65534)"}},
        {"its key-files directory owned by nobody", good,
         [&] {
             std::filesystem::create_directories(keys);
             ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);
             std::filesystem::permissions(keys, std::filesystem::perms(0777));
         },
         {keys.string() + " is owned by ", "(uid 65534)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kl::test::VornServer server;
        serve_key_files(d, server, c.key_files);
        c.prepare();
        std::string out;
        EXPECT_EQ(d.update(d.uid, add, out), 1) << out;
        for (const auto& text : c.said) EXPECT_THAT(out, HasSubstr(text));
        EXPECT_THAT(out, Not(HasSubstr("Key-files generated and mounted!")));
        EXPECT_FALSE(std::filesystem::exists(keys / "config.yml"));
        EXPECT_FALSE(std::filesystem::exists(keys / "config.yml.meta.json"));
        if (std::filesystem::exists(keys)) {
            EXPECT_EQ(kl::test::file_mode(keys), 0777u) << "narrowed, kept another user's";
        }
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        std::filesystem::remove_all(assets.own);
    }

    kl::test::VornServer server;
    serve_key_files(d, server, good);
    std::string out;
    ASSERT_EQ(d.update(d.uid, add, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("✓ Key-files generated and mounted!"));
    EXPECT_EQ(kl::read_file(keys / "config.yml"), "secret=a=b c");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/a/config.yml"}).out, "secret=a=b c");
}

// A set-aside record an interrupted recreation would have left, with one
// field naming what is not this deployment's: the next update refuses it,
// naming the field, before it reads or changes anything. Another tenant's
// containers (one named like the deployment's backup), another instance's
// manifest and a file outside the key-files root stay as they were, and the
// deployment's container runs on. Without the record the update works.
TEST(UpdateCommandEngine, AForgedSetAsideRecordIsRefusedNamingItsFieldAndTouchesNothing) {
    Deployment d;
    d.write_manifest();
    d.start();
    kl::test::AnotherTenant tenant;
    const auto& look_alike = tenant.add_container("backup_look_alike", d.container + "_backup");
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    const std::string other = kl::test::unique_name("updother");
    kl::test::write_manifest_fixture(d.home.path(), {.uid = other, .species = "redis", .container = other,
                                                     .image = d.image, .network = d.network, .port = 6379});
    const std::string other_manifest = kl::read_file(d.home / "manifests" / other / "manifest.yaml");
    TempDir elsewhere;
    write_text(elsewhere / d.container / "key-files" / "victim.conf", "v");
    const std::filesystem::path record = d.home / "set_aside" / (d.container + ".json");
    const std::string stranger_id = std::string(64, 'e');
    struct Case {
        std::string field;
        std::string json;
    };
    // Each would have an unchecked run act: write the other manifest,
    // delete the file outside the root, restart or rename the tenant's
    // containers over the deployment's.
    const std::vector<Case> cases = {
        {"manifest_change.manifest_id",
         fmt::format(R"({{"container":"{0}","aside_name":"{0}_backup","previous_id":"{1}","previous_running":true,
                         "instance_uid":"{2}","replacement_id":"{3}",
                         "manifest_change":{{"manifest_id":"{4}","change":{{"network":"hijacked"}}}}}})",
                     d.container, stranger_id, d.uid, id, other)},
        {"key_files_root",
         fmt::format(R"({{"container":"{0}","aside_name":"{0}_backup","previous_id":"{1}","previous_running":true,
                         "instance_uid":"{2}","key_files_root":"{3}","generated_key_files":["victim.conf"]}})",
                     d.container, id, d.uid, elsewhere.path().string())},
        {"previous_id",
         fmt::format(R"({{"container":"{0}","aside_name":"{0}_backup","previous_id":"{1}","previous_running":true,
                         "instance_uid":"{2}","replacement_id":"{3}"}})",
                     d.container, look_alike.id, d.uid, id)},
        {"container",
         fmt::format(R"({{"container":"{0}","aside_name":"{1}","previous_id":"{2}","previous_running":true,
                         "replacement_id":"{3}"}})",
                     tenant.running().name, tenant.stopped().name, tenant.stopped().id, tenant.running().id)},
        {"aside_name",
         fmt::format(R"({{"container":"{0}","aside_name":"{1}","previous_id":"{2}","previous_running":true,
                         "instance_uid":"{3}","replacement_id":"{4}"}})",
                     d.container, tenant.stopped().name, tenant.stopped().id, d.uid, id)},
    };
    const auto before = tenant.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        write_text(record, c.json);
        std::string out;
        EXPECT_EQ(d.update(d.uid, {}, out), 1) << out;
        EXPECT_THAT(out, HasSubstr("`" + c.field + "`"));
        EXPECT_THAT(out, HasSubstr("nothing was touched"));
        EXPECT_THAT(out, Not(HasSubstr("What would you like to change?")));
        EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_EQ(kl::read_file(d.home / "manifests" / other / "manifest.yaml"), other_manifest);
        EXPECT_THAT(d.manifest(), Not(HasSubstr("hijacked")));
        EXPECT_TRUE(std::filesystem::exists(elsewhere / d.container / "key-files" / "victim.conf"));
        EXPECT_EQ(kl::read_file(record), c.json);
    }

    std::filesystem::remove(record);
    std::string out;
    ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "8"}}, out), 0) << out;
    EXPECT_THAT(out, HasSubstr("Cancelled."));
}

// Both back-ends, the command line first.
constexpr bool kBackends[] = {false, true};
const char* backend_name(bool engine_api) { return engine_api ? "Engine API" : "command line"; }

// A key file's container path spelled with "." or a doubled "/" names the
// place docker mounts it at (docker cleans the path): generating the key
// files mounts it there, and regenerating them replaces that mount rather
// than adding a second one at the same place, which docker refuses. A ".."
// step is refused as before. On both back-ends.
TEST(UpdateCommandEngine, AKeyFilePathSpelledWithADotIsRegeneratedInPlace) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.write_manifest();
        d.start();
        const AssetsDir assets{"/data/assets/" + d.container};
        const std::string id = docker_inspect(d.container, "{{.Id}}");
        kl::test::VornServer server;
        std::string out;
        // A ".." step is still refused, naming the key file, before
        // anything is written or recreated.
        serve_key_files(d, server, R"([{"name":"A","container_path":"/etc/a/../config.yml","template":"v0"}])");
        EXPECT_EQ(d.update(d.uid, {{"Select [1-8]", "4"}, {"Generate and mount key-files?", "y"}}, out), 1) << out;
        EXPECT_THAT(out, HasSubstr("key file 'A': container path '/etc/a/../config.yml' must be absolute, without ':' or '..'"));
        EXPECT_FALSE(std::filesystem::exists(assets.own / "key-files" / "config.yml"));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), id);

        serve_key_files(d, server, R"([{"name":"A","container_path":"/etc/a/.//config.yml","template":"v1"}])");
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "4"}, {"Generate and mount key-files?", "y"}}, out), 0) << out;
        EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/a/config.yml"}).out, "v1");

        serve_key_files(d, server, R"([{"name":"A","container_path":"/etc/a/.//config.yml","template":"v2"}])");
        const int status = d.update(d.uid, {{"Select [1-8]", "4"}, {"Select [1-5]", "3"}, {"Proceed with regeneration?", "y"}},
                                    out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_THAT(out, HasSubstr("Key-files regenerated"));
        EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/a/config.yml"}).out, "v2");
        EXPECT_EQ(docker_inspect(d.container, "{{range .Mounts}}{{if eq .Destination \"/etc/a/config.yml\"}}x{{end}}{{end}}"),
                  "x");
    }
}

// A container found by its name alone, run with arguments of its own: the
// warning about them tells what a recreation does with them, and a port
// change brings the container back running the same arguments. On both
// back-ends.
TEST(UpdateCommandEngine, WithoutAManifestTheWarningTellsTheArgumentsAreKeptAndTheyAre) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start({}, {"sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"});
        const std::string before = docker_inspect(d.container, "{{json .Config.Entrypoint}} {{json .Config.Cmd}}");
        ASSERT_EQ(before, R"(null ["sh","-c","trap 'exit 0' TERM; sleep 3600 & wait"])");
        std::string out;
        ASSERT_EQ(d.update(d.container, {{"Select [1-6]", "1"},
                                         {"Select [1-5]", "2"},
                                         {"Internal port (container)", "5432"},
                                         {"External port", std::to_string(kl::test::free_port())},
                                         {"Proceed?", "y"}},
                           out),
                  0)
            << out;
        EXPECT_THAT(out, HasSubstr("  Este container usa 3 args de linha de comando.\r\n"
                                   "  Ao recriar, esses args serão preservados.\r\n"
                                   "  A configuração deve vir de config files (template),\r\n"));
        EXPECT_THAT(out, Not(HasSubstr("NÃO")));
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        EXPECT_EQ(docker_inspect(d.container, "{{json .Config.Entrypoint}} {{json .Config.Cmd}}"), before);
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
    }
}

// "Specific IP" takes an IP address only: anything else is refused and asked
// again while the container runs on untouched (the command line would
// refuse it after the container was stopped, the engine would publish on
// every address). An address then publishes there, and only it is recorded.
TEST(UpdateCommandEngine, ASpecificAddressIsAnIpOrAskedAgainBeforeAnythingStops) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start();
        d.write_manifest();
        const std::string before = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
        const int external = kl::test::free_port();
        const std::string binary = kl::test::kestrolane_binary();
        auto p = PtySession::exec(binary, {binary, "update", d.uid}, d.env());
        for (const auto& [question, answer] : std::vector<std::pair<std::string, std::string>>{
                 {"Select [1-8]", "1"}, {"Select [1-5]", "4"}, {"Internal port (container)", "80"},
                 {"Bind IP address", "myhost"}}) {
            ASSERT_TRUE(p.wait_for(question)) << p.screen();
            p.type(answer + "\r");
        }
        ASSERT_TRUE(p.wait_for("'myhost' is not an IP address")) << p.screen();
        ASSERT_TRUE(p.wait_for("Bind IP address")) << p.screen();
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), before);
        EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        p.type("127.0.0.1\r");
        ASSERT_TRUE(p.wait_for("External port")) << p.screen();
        p.type(std::to_string(external) + "\r");
        ASSERT_TRUE(p.wait_for("Proceed?")) << p.screen();
        p.type("y\r");
        ASSERT_EQ(p.finish(std::chrono::seconds(90)), 0) << p.screen();
        EXPECT_EQ(docker_inspect(d.container, "{{json .HostConfig.PortBindings}}"),
                  fmt::format(R"({{"80/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{}"}}]}})", external));
        EXPECT_THAT(d.manifest(), HasSubstr("host_ip: 127.0.0.1"));
        EXPECT_THAT(d.manifest(), Not(HasSubstr("myhost")));
    }
}

// A value of several lines (a key in PEM) and a label of several lines stay
// whole through a recreation on both back-ends: none of their lines becomes
// a variable or a label of its own. An input holding NUL, which no process
// environment can carry, is refused before the container is touched,
// naming its variable.
TEST(UpdateCommandEngine, AValueAndALabelOfSeveralLinesAreCarriedWholeOrTheChangeIsRefused) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIBVAIBADANBgkqhkiG9w0BAQEFAASCAT4wggE6AgEAAkEA=\n"
                            "owner=eve\n-----END PRIVATE KEY-----";
    const std::string note = "line one\nowner=eve";
    struct Case {
        bool engine_api;
        bool with_nul;  // the manifest's recreation with an input holding NUL, rather than the PEM value
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(backend_name(c.engine_api)) + (c.with_nul ? ", a value with NUL" : ", PEM value"));
        Deployment d;
        d.engine_api = c.engine_api;
        std::vector<std::string> extra = {"-l", "note=" + note};
        if (c.with_nul)
            d.inputs += "  cert: \"s3cret\\0tail\"\n";
        else
            extra.insert(extra.end(), {"-e", "CERT=" + pem});
        d.start(extra);
        d.write_manifest();
        const std::string before = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
        std::string out;
        const int status = d.update(
            d.uid, c.with_nul ? decltype(localhost_port_change()){{"Select [1-8]", "7"}, {"Proceed with recreate?", "y"}}
                              : localhost_port_change(),
            out);
        if (c.with_nul) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_THAT(out, HasSubstr("the value of environment variable `POSTGRES_CERT` holds a NUL byte, which no "
                                       "process environment can carry"));
            EXPECT_THAT(out, Not(HasSubstr("s3cret")));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), before);
            EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
            EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
            continue;
        }
        ASSERT_EQ(status, 0) << out;
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        EXPECT_NE(docker_inspect(d.container, "{{.Id}}"), before.substr(0, before.find(' ')));
        const auto env = nlohmann::json::parse(docker_inspect(d.container, "{{json .Config.Env}}"));
        EXPECT_NE(std::find(env.begin(), env.end(), "CERT=" + pem), env.end()) << env.dump();
        for (const auto& entry : env) {
            EXPECT_FALSE(entry.get<std::string>().starts_with("owner=")) << env.dump();
            EXPECT_FALSE(entry.get<std::string>().starts_with("MIIB")) << env.dump();
        }
        const auto labels = nlohmann::json::parse(docker_inspect(d.container, "{{json .Config.Labels}}"));
        EXPECT_EQ(labels.at("note"), note);
        EXPECT_FALSE(labels.contains("owner")) << labels.dump();
        EXPECT_EQ(labels.at("rule"), "Host(`a`)&&x=y");
    }
}

// A recreation gives the new container its environment in the order the
// old one had, the manifest's inputs first, on both back-ends: on the
// command line docker keeps an env-file's order but not that of its "-e"
// names (two of them swap from one run to the next), and PATH, which docker
// reads itself, is one of the file's lines among the others.
TEST(UpdateCommandEngine, ARecreationKeepsTheOrderOfTheEnvironmentOnBothBackEnds) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        auto r = docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "-v", d.volume + ":/data",
                             "-e", "ZED=1", "-e", "PATH=/opt/app/bin:/usr/bin:/bin", "-e", "ALPHA=2", "-e", "MID=x y",
                             "-l", "kl_uid=" + d.uid, d.image});
        ASSERT_TRUE(r.success()) << r.err;
        d.write_manifest();
        ASSERT_EQ(docker_inspect(d.container, "{{json .Config.Env}}"),
                  R"(["ZED=1","PATH=/opt/app/bin:/usr/bin:/bin","ALPHA=2","MID=x y"])");
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "7"}, {"Proceed with recreate?", "y"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container recreated successfully!"));
        EXPECT_NE(docker_inspect(d.container, "{{.Id}}"), old_id);
        EXPECT_EQ(docker_inspect(d.container, "{{json .Config.Env}}"),
                  R"(["POSTGRES_PASSWORD=s3cret-input","ZED=1","PATH=/opt/app/bin:/usr/bin:/bin","ALPHA=2","MID=x y"])");
        EXPECT_THAT(d.argv_log(), Not(HasSubstr("s3cret-input")));
        EXPECT_THAT(d.argv_log(), Not(HasSubstr("/opt/app/bin")));
    }
}

// The aliases a container was given on `network` ("" when it is not on it),
// without its own short id, which the engine adds on some API versions.
std::string aliases_on(const std::string& container, const std::string& network) {
    const std::string text = docker_inspect(container, "{{with index .NetworkSettings.Networks \"" + network +
                                                           "\"}}{{json .Aliases}}{{end}}");
    if (text.empty() || text == "null") return text;
    const std::string own = docker_inspect(container, "{{.Id}}").substr(0, 12);
    auto aliases = nlohmann::json::parse(text);
    aliases.erase(std::remove(aliases.begin(), aliases.end(), own), aliases.end());
    return aliases.empty() ? "null" : aliases.dump();
}

// A recreation rejoins every network the container was on, each with its
// aliases; a network change replaces the main network alone.
TEST(UpdateCommandEngine, ARecreationRejoinsEveryNetworkWithItsAliases) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start({"--network-alias", "db-main"});
        const std::string side = d.litter.network("updside");
        ASSERT_TRUE(docker_cmd({"network", "connect", "--alias", "db-side", side, d.container}).success());
        d.write_manifest();
        std::string out;
        ASSERT_EQ(d.update(d.uid, localhost_port_change(), out), 0) << out;
        EXPECT_EQ(aliases_on(d.container, d.network), R"(["db-main"])");
        EXPECT_EQ(aliases_on(d.container, side), R"(["db-side"])");
        EXPECT_THAT(docker_cmd({"network", "inspect", "--format", "{{range .Containers}}{{.Name}}{{end}}", side}).out,
                    HasSubstr(d.container));

        const std::string moved = d.litter.network_name("updmain");
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name", moved}, {"Proceed?", "y"}}, out), 0)
            << out;
        EXPECT_EQ(aliases_on(d.container, d.network), "");
        EXPECT_EQ(aliases_on(d.container, moved), "null");
        EXPECT_EQ(aliases_on(d.container, side), R"(["db-side"])");
    }
}

// A network the container was on that cannot be rejoined (gone when the new
// container connects to it) fails the recreation, which puts the previous
// container back on every network it was on; nothing is recorded.
TEST(UpdateCommandEngine, ANetworkThatCannotBeRejoinedRollsTheRecreationBack) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start({"--network-alias", "db-main"});
        const std::string side = d.litter.network("updside");
        std::string gone = side;
        gone.back() = gone.back() == 'z' ? 'y' : 'z';
        ASSERT_FALSE(docker_cmd({"network", "inspect", gone}).success());
        ASSERT_TRUE(docker_cmd({"network", "connect", "--alias", "db-side", side, d.container}).success());
        d.write_manifest();
        std::optional<kl::test::EngineRelay> relay;
        if (engine_api) {
            relay.emplace();
            relay->replace("/networks/" + side + "/connect", "/networks/" + gone + "/connect");
            d.engine_host = relay->docker_host();
        } else {
            d.extra_env["KL_UNJOINABLE"] = side;
            d.extra_env["KL_GONE"] = gone;
        }
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        std::string out;
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        EXPECT_THAT(out, HasSubstr("network " + gone + " not found"));
        EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        EXPECT_THAT(out, Not(HasSubstr("Container updated successfully!")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
        EXPECT_EQ(aliases_on(d.container, d.network), R"(["db-main"])");
        EXPECT_EQ(aliases_on(d.container, side), R"(["db-side"])");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        EXPECT_EQ(d.manifest(), manifest_before);
    }
}

// Every setting a create can give a container comes back from a port change
// as it was, read from the container's inspect before and after; a plain
// container differs in each, so that each was really set.
// The container's whole inspect document, as docker prints it.
nlohmann::json inspect_whole(const std::string& container) {
    const auto r = docker_cmd({"inspect", "--type", "container", container});
    EXPECT_TRUE(r.success()) << r.err;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_array() && !doc.empty() ? doc[0] : nlohmann::json::object();
}

// What `docker inspect` tells of a recreated container is what it told of
// the container it replaced, member by member, but for what the change
// changes (the published ports), what Docker assigns to each container
// afresh (its id, name, times, state, paths, an address and a host name it
// chose, the endpoint it made) and how the creating client attached to it.
void expect_the_same_container(const nlohmann::json& before, const nlohmann::json& after) {
    const std::string short_id = before.at("Id").get<std::string>().substr(0, 12);
    const std::set<std::string> the_changes_own = {"Config.ExposedPorts", "HostConfig.PortBindings"};
    std::set<std::string> how_it_was_attached = {"Config.AttachStdin", "Config.AttachStdout", "Config.AttachStderr"};
    // Whether an attach's end closes the standard input means something
    // only where it is open without a terminal.
    if (!(before["Config"].value("OpenStdin", false) && !before["Config"].value("Tty", false)))
        how_it_was_attached.insert("Config.StdinOnce");
    for (const char* part : {"Config", "HostConfig"}) {
        std::set<std::string> keys;
        for (const auto& [k, v] : before.at(part).items()) keys.insert(k);
        for (const auto& [k, v] : after.at(part).items()) keys.insert(k);
        for (const auto& key : keys) {
            const std::string path = std::string(part) + "." + key;
            if (the_changes_own.count(path) || how_it_was_attached.count(path)) continue;
            const auto was = before[part].value(key, nlohmann::json());
            const auto is = after[part].value(key, nlohmann::json());
            if (path == "Config.Hostname" && was == short_id) continue;  // Docker's choice
            // Unset reads alike as null or empty, whichever client wrote it.
            const auto unset = [](const nlohmann::json& v) {
                return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty());
            };
            if (unset(was) && unset(is)) continue;
            EXPECT_EQ(was, is) << path;
        }
    }
    // An exposed port the container was given stays exposed.
    const auto exposed = before["Config"].value("ExposedPorts", nlohmann::json::object());
    const auto published = before["HostConfig"].value("PortBindings", nlohmann::json::object());
    for (const auto& [port, v] : exposed.items()) {
        if (!published.contains(port)) {
            EXPECT_TRUE(after["Config"].value("ExposedPorts", nlohmann::json::object()).contains(port)) << port;
        }
    }
    EXPECT_EQ(before.at("Image"), after.at("Image"));
    const auto& was = before.at("NetworkSettings").at("Networks");
    const auto& is = after.at("NetworkSettings").at("Networks");
    ASSERT_EQ(was.size(), is.size()) << was.dump() << "\n" << is.dump();
    for (const auto& [network, endpoint] : was.items()) {
        ASSERT_TRUE(is.contains(network)) << network;
        const auto own_aliases = [](const nlohmann::json& e, const nlohmann::json& doc) {
            std::set<std::string> out;
            for (const auto& a : e.value("Aliases", nlohmann::json::array()))
                if (a != doc.at("Id").get<std::string>().substr(0, 12)) out.insert(a.get<std::string>());
            return out;
        };
        EXPECT_EQ(own_aliases(endpoint, before), own_aliases(is[network], after)) << network;
        for (const char* key : {"IPAMConfig", "Links", "NetworkID"})
            EXPECT_EQ(endpoint.value(key, nlohmann::json()), is[network].value(key, nlohmann::json())) << network << key;
        // A static address is the deployment's: it stays the container's.
        if (!endpoint.value("IPAMConfig", nlohmann::json()).is_null()) {
            EXPECT_EQ(endpoint.at("IPAddress"), is[network].at("IPAddress")) << network;
        }
    }
}

// A port change makes the new container from the old one's whole document,
// on both back-ends: a container that sets every option that combines (and
// the settings of an earlier list), and one per mode that excludes others,
// come back as `docker inspect` told them before. It looks at the new
// container once and at the image once (the read-back of the whole
// document and the closing lines share one inspect): of a container whose
// command comes from its image, at most 21 docker processes on the command
// line and 22 requests over the Engine API.
// One test per back-end, so that the two run side by side.
void expect_a_port_change_to_make_the_new_container_from_the_whole_document(const bool engine_api) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(Deployment&)> options;
        bool publishes = true;
        // What the command line has no form for, refused before anything
        // stops; the Engine API carries it.
        const char* command_line_refuses = nullptr;
        // The container's command; the image's when empty.
        std::vector<std::string> command = {};
    };
    const int subnet = 10 + static_cast<int>(::getpid() % 200);
    const Case cases[] = {
        {"the options that combine",
         [&](Deployment& d) {
             const std::string net = d.litter.network_name("updstatic");
             EXPECT_TRUE(docker_cmd({"network", "create", "--subnet", fmt::format("10.215.{}.0/24", subnet), net})
                             .success());
             // A mount's source holding what docker's --mount reads as CSV
             // (a comma, a quote): docker takes it quoted.
             const auto odd = d.host_dir / "a,b\"c";
             std::filesystem::create_directories(odd);
             std::string quoted = "\"source=";
             for (const char ch : odd.string()) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
             return std::vector<std::string>{
                 "--mount", "type=bind," + quoted + "\",target=/odd",
                 "--network", net, "--ip", fmt::format("10.215.{}.50", subnet),
                 "--hostname", "myhost", "--domainname", "example.test", "--network-alias", "db-main",
                 "--oom-score-adj", "100", "--cgroupns", "private", "--device-cgroup-rule", "c 1:3 mr",
                 "--memory-swappiness", "10", "--expose", "9999", "-t", "-i", "--oom-kill-disable",
                 "--user", "1000:1000", "--read-only", "--cap-drop", "ALL", "--cap-add", "NET_BIND_SERVICE",
                 "--security-opt", "no-new-privileges", "--memory", "64m", "--memory-reservation", "32m",
                 "--pids-limit", "100", "--cpus", "0.5", "--cpu-shares", "512", "--ulimit", "nofile=1024:2048",
                 "--device", "/dev/null:/dev/kl-null:rw", "--tmpfs", "/run:size=1m", "--add-host",
                 "db.internal:127.0.0.2", "--dns", "127.0.0.53", "--dns-search", "example.internal", "--dns-option",
                 "ndots:2", "--health-cmd", "true", "--health-interval", "1s", "--health-retries", "2",
                 "--log-driver", "json-file", "--log-opt", "max-size=1m", "--init", "--sysctl",
                 "net.ipv4.ip_unprivileged_port_start=0", "--workdir", "/tmp", "--stop-signal", "SIGINT",
                 "--stop-timeout", "1", "--group-add", "10", "--shm-size", "32m", "--restart", "on-failure:3"};
         }},
        // Docker discards published ports there: nothing is published.
        {"the host's network", [](Deployment&) { return std::vector<std::string>{"--network", "host"}; }, false},
        // With an image's entry point emptied and its health check switched
        // off: the program the container runs is its command alone.
        {"the host's process and host-name namespaces, a shareable IPC, a link, an image's entry point emptied and "
         "its health check switched off",
         [](Deployment& d) {
             const std::string other = d.litter.container("updother");
             EXPECT_TRUE(docker_cmd({"run", "-d", "--name", other, d.image}).success());
             const std::string seed = d.litter.container("updepseed");
             EXPECT_TRUE(docker_cmd({"create", "--name", seed, d.image}).success());
             d.image = d.litter.image("updentry");
             EXPECT_TRUE(docker_cmd({"commit", "--change", R"(ENTRYPOINT ["sh", "-c", "exit 3"])", "--change",
                                     "HEALTHCHECK --interval=5s CMD false", seed, d.image})
                             .success());
             return std::vector<std::string>{"--pid", "host", "--uts", "host", "--ipc", "shareable", "--link",
                                             other + ":src", "--entrypoint", "", "--no-healthcheck"};
         },
         true, nullptr, kl::test::kIdleCommand},
        // `docker create --interactive` makes an attach's end close the
        // service's input; `docker run -d -i` does not.
        {"an open standard input without a terminal",
         [](Deployment& d) { return std::vector<std::string>{"-i", "--network", d.network}; },
         true, "Failed to create container: the docker command line cannot carry the container's Config.StdinOnce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(backend_name(engine_api)) + ": " + c.name);
        Deployment d;
        d.idle_waits = true;
        d.engine_api = engine_api;
        std::optional<kl::test::EngineRelay> relay;
        if (engine_api) d.engine_host = relay.emplace().docker_host();
        std::vector<std::string> args = {"run", "-d", "--name", d.container, "-v", d.volume + ":/data",
                                         "-e", "SECRET=a=b c", "-l", "kl_uid=" + d.uid};
        const auto options = c.options(d);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(d.image);
        args.insert(args.end(), c.command.begin(), c.command.end());
        const auto started = docker_cmd(args);
        ASSERT_TRUE(started.success()) << started.err;
        d.write_manifest();
        const auto before = inspect_whole(d.container);
        std::filesystem::remove(d.bin / "argv.log");
        std::string out;
        const auto dialogue = c.publishes ? localhost_port_change()
                                          : std::vector<std::pair<std::string, std::string>>{
                                                {"Select [1-8]", "1"},
                                                {"Select [1-5]", "1"},
                                                {"Internal port (container) (0-65535) [5432]", ""},
                                                {"Proceed?", "y"}};
        if (c.command_line_refuses && !engine_api) {
            EXPECT_EQ(d.update(d.uid, dialogue, out), 1) << out;
            EXPECT_THAT(out, HasSubstr(c.command_line_refuses));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"),
                      before.at("Id").get<std::string>() + " true");
            continue;
        }
        ASSERT_EQ(d.update(d.uid, dialogue, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        const auto after = inspect_whole(d.container);
        EXPECT_NE(before.at("Id"), after.at("Id"));
        expect_the_same_container(before, after);
        const auto images = [](const std::vector<std::string>& asked, const char* how) {
            return std::count_if(asked.begin(), asked.end(),
                                 [&](const std::string& r) { return r.find(how) != std::string::npos; });
        };
        if (engine_api) {
            const auto requests = relay->requests();
            EXPECT_LE(requests.size(), 22u) << testing::PrintToString(requests);
            EXPECT_EQ(images(requests, "/images/"), 1) << testing::PrintToString(requests);
        } else {
            std::vector<std::string> runs;
            std::istringstream log(d.argv_log());
            for (std::string line; std::getline(log, line);) runs.push_back(line);
            EXPECT_LE(runs.size(), 21u) << d.argv_log();
            EXPECT_EQ(images(runs, "image inspect"), 1) << d.argv_log();
        }
    }
}

TEST(UpdateCommandEngine, APortChangeMakesTheNewContainerFromTheOldOnesWholeDocumentOnTheCommandLine) {
    expect_a_port_change_to_make_the_new_container_from_the_whole_document(false);
}

TEST(UpdateCommandEngine, APortChangeMakesTheNewContainerFromTheOldOnesWholeDocumentThroughTheEngineApi) {
    expect_a_port_change_to_make_the_new_container_from_the_whole_document(true);
}

// A change that is no image change keeps the very image the container
// runs, though its tag names another image by now (rebuilt, or retagged):
// the new container runs the old image, by its id, and the manifest keeps
// the reference.
TEST(UpdateCommandEngine, APortChangeAfterTheTagMovedKeepsTheImageTheContainerRuns) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.idle_waits = true;
        d.engine_api = engine_api;
        d.start();
        d.write_manifest();
        const std::string image_id = docker_inspect(d.container, "{{.Image}}");
        // Still named by the test, so that it goes with the rest.
        ASSERT_TRUE(docker_cmd({"tag", image_id, d.litter.image("updmovedold")}).success());
        const std::string seed = d.litter.container("updmovedseed");
        ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
        ASSERT_TRUE(docker_cmd({"commit", "--change", "ENV MOVED=1", "--change", kl::test::kIdleCmdChange, seed,
                                d.image})
                        .success());
        ASSERT_NE(docker_cmd({"image", "inspect", "--format", "{{.Id}}", d.image}).out, image_id + "\n");
        const std::string manifest_image = kl::manifest::load_manifest(d.home.path(), d.uid).container.image;
        std::string out;
        ASSERT_EQ(d.update(d.uid, localhost_port_change(), out), 0) << out;
        EXPECT_EQ(docker_inspect(d.container, "{{.Image}}"), image_id);
        EXPECT_THAT(docker_inspect(d.container, "{{json .Config.Env}}"), Not(HasSubstr("MOVED")));
        EXPECT_EQ(kl::manifest::load_manifest(d.home.path(), d.uid).container.image, manifest_image);
    }
}

// A member of the container's document that nobody thought of (an engine
// relay adds one to the old container's inspect reply) is never lost
// silently: the command line, which has no flag for it, refuses the change
// naming it before anything stops; the Engine API sends it, and when the
// engine does not keep it the change is rolled back, naming it.
TEST(UpdateCommandEngine, AMemberNobodyThoughtOfIsRefusedOrRolledBackByName) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        kl::test::EngineRelay relay;
        relay.replace_in_replies("/containers/" + d.container + "/json", "\"ContainerIDFile\":\"\",",
                                 "\"XUnknown\":\"abcdefg\",");
        d.engine_host = relay.docker_host();
        d.start();
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        std::string out;
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        if (engine_api) {
            EXPECT_THAT(out, HasSubstr("Failed to create container: the new container does not carry what it was "
                                       "made with: HostConfig.XUnknown"));
            EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        } else {
            EXPECT_THAT(out, HasSubstr("Failed to create container: the docker command line cannot carry the "
                                       "container's HostConfig.XUnknown"));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
        }
        EXPECT_THAT(out, Not(HasSubstr("Container updated successfully!")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_EQ(d.manifest(), manifest_before);
    }
}

// What a new container carries is read back whole: a variable or a label
// that reached it otherwise than the program gave it (changed on the way to
// the engine) fails the change, names what differs without its value, and
// puts the previous container back; nothing is recorded.
TEST(UpdateCommandEngine, ANewContainerThatDoesNotCarryWhatItWasGivenIsRolledBack) {
    struct Case {
        bool engine_api;
        std::string what;  // the variable or label named
    };
    for (const Case& c : {Case{false, "environment variable `SECRET`"}, Case{false, "label `rule`"},
                          Case{true, "environment variable `SECRET`"}, Case{true, "label `rule`"}}) {
        SCOPED_TRACE(std::string(backend_name(c.engine_api)) + ": " + c.what);
        Deployment d;
        d.engine_api = c.engine_api;
        std::optional<kl::test::EngineRelay> relay;
        const bool env = c.what.starts_with("environment");
        if (c.engine_api) {
            relay.emplace();
            if (env)
                relay->replace("SECRET=a=b c", "SECRET=a=b C");
            else
                relay->replace("&&x=y", "&&x=Y");
            d.engine_host = relay->docker_host();
        } else if (env) {
            d.extra_env["KL_TAMPER_ENV"] = "SECRET";
        } else {
            d.extra_env["KL_TAMPER_LABEL"] = "rule";
        }
        d.start();
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        std::string out;
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        EXPECT_THAT(out, HasSubstr("Failed to create container: the new container does not carry what it was made "
                                   "with: " + c.what));
        EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        EXPECT_THAT(out, Not(HasSubstr("a=b C")));
        EXPECT_THAT(out, Not(HasSubstr("Container updated successfully!")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        EXPECT_EQ(d.manifest(), manifest_before);
    }
}

// A service the operator had stopped, whose recreation fails its judgement,
// is put back stopped: the rollback leaves it as the put-back after a killed
// run does.
TEST(UpdateCommandEngine, ARolledBackChangeLeavesAStoppedServiceStopped) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start_on_an_image_that_ends();
        d.write_manifest();
        // A container killed at the end of its stop time-out (a stop that
        // came before its shell set its trap) would end with 137 and bring
        // up the problem menu instead of the change.
        ASSERT_TRUE(kl::test::wait_until_it_catches_sigterm(d.container));
        ASSERT_TRUE(docker_cmd({"stop", d.container}).success());
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        std::string out;
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        EXPECT_THAT(out, HasSubstr("It stays stopped, as it was before the change."));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " false");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
    }
}

// A network change whose container fails its judgement removes the network
// it created for the change, and only that: a network that was there before
// stays.
TEST(UpdateCommandEngine, AFailedNetworkChangeRemovesOnlyTheNetworkItCreated) {
    for (const bool engine_api : kBackends) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(backend_name(engine_api)) + (existing ? ", an existing network" : ", a new one"));
            Deployment d;
            d.engine_api = engine_api;
            d.start_on_an_image_that_ends();
            d.write_manifest();
            const std::string target = existing ? d.litter.network("updthere") : d.litter.network_name("updmade");
            std::string out;
            EXPECT_EQ(d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name", target}, {"Proceed?", "y"}}, out), 1)
                << out;
            EXPECT_THAT(out, HasSubstr("Container restored from backup."));
            EXPECT_EQ(docker_cmd({"network", "inspect", target}).success(), existing) << out;
            if (!existing) {
                EXPECT_THAT(out, HasSubstr("Removing network '" + target + "' created for the change..."));
            }
            EXPECT_TRUE(docker_cmd({"network", "inspect", d.network}).success());
            EXPECT_EQ(docker_inspect(d.container, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}{{end}}"),
                      d.network);
        }
    }
}

// The engine falls silent once the new container has started: the run ends
// saying where the previous container is and what puts it back, and that
// command, once the engine answers, puts it back.
TEST(UpdateCommandEngine, AnEngineThatFallsSilentDuringARecreationLeavesWordOfThePreviousContainer) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        kl::test::TempDir marks;
        std::optional<kl::test::EngineRelay> relay;
        if (engine_api) {
            relay.emplace();
            relay->fall_silent_after_a_start();
            d.engine_host = relay->docker_host();
            // The engine's answer awaited ten seconds rather than the program's two minutes.
            d.extra_env[kl::kTestWaitsVariable] = kl::test::waits_with_docker_answer(std::chrono::seconds(10));
        } else {
            d.extra_env["KL_STALL"] = (marks / "started").string();
        }
        d.start();
        d.write_manifest();
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        std::string out;
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        EXPECT_THAT(out, testing::AnyOf(HasSubstr("did not answer"), HasSubstr("Timeout error")));
        EXPECT_THAT(out, HasSubstr(fmt::format(
                             "The previous container was set aside as '{}_backup', and what puts it back is kept in {}: "
                             "once Docker answers again, `kestrolane update {}` puts it back",
                             d.container, (d.home / "set_aside" / (d.container + ".json")).string(), d.container)));
        EXPECT_THAT(out, Not(HasSubstr("Container updated successfully!")));

        relay.reset();
        d.engine_host.clear();
        d.extra_env.erase("KL_STALL");
        d.extra_env.erase(kl::kTestWaitsVariable);
        ASSERT_EQ(d.update(d.container, {{"Select [1-8]", "8"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("! Interrupted recreation: "));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
    }
}

// A reply that never ends, once the new container has started: the run
// stops reading it at the bound a reply may hold and fails, and the rollback
// puts the previous container back, its memory bounded all the while.
TEST(UpdateCommandEngine, AnEndlessReplyDuringARecreationFailsAtItsBoundAndPutsTheContainerBack) {
    Deployment d;
    d.engine_api = true;
    kl::test::EngineRelay relay;
    relay.answer_endlessly_after_a_start();
    d.engine_host = relay.docker_host();
    d.start();
    d.write_manifest();
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    const std::string manifest_before = d.manifest();
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string endless = relay.answered_endlessly();
    ASSERT_FALSE(endless.empty()) << out;
    // The failure names the request that was cut (its method and path, no
    // query) and the bound, never a document that could not be read back.
    const std::string request = endless.substr(0, endless.find('?'));
    const std::string method = request.substr(0, request.find(' '));
    const std::string path = request.substr(request.find(' ') + 1);
    EXPECT_THAT(out, HasSubstr(method + " ")) << out;
    EXPECT_THAT(out, HasSubstr(path)) << out;
    EXPECT_THAT(out, HasSubstr("64 MiB")) << out;
    EXPECT_THAT(out, Not(HasSubstr("cannot be read back"))) << out;
    EXPECT_THAT(out, HasSubstr("Container restored from backup.")) << out;
    EXPECT_THAT(out, Not(HasSubstr("Container updated successfully!")));
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
    EXPECT_EQ(d.manifest(), manifest_before);
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 400L * 1024) << "KiB at most, of the runs";
}

// The key-files root, /data/assets, another user owns, that others may
// write in, or that is a link to another user's directory, is refused before
// anything is written under it, naming it, its owner and mode and what mends
// it; the container runs on untouched. (Each run sees a /data of its own, in
// a mount namespace of its own: the host's root is never changed.) Where
// the root is as it should be, the key files are written and mounted.
TEST(UpdateCommandEngine, AKeyFilesRootOthersControlIsRefusedWithNothingWrittenUnderIt) {
    std::filesystem::create_directories("/data");
    const std::string key_files = R"([{"name":"A","container_path":"/etc/a/config.yml","template":"secret={{deploy.SECRET}}"}])";
    struct Case {
        const char* what;
        std::string prepare;  // run as root in the namespace, on a /data of its own
        std::vector<std::string> said;
        std::string left;  // what /data holds after the run
    };
    const std::vector<Case> cases = {
        {"owned by another user", "chown 65534:65534 /data/assets",
         {"/data/assets is owned by ", "(uid 65534)", "(mode 0755)", "`chown root '/data/assets'`"},
         "/data/assets\n"},
        {"open to all", "chmod 0777 /data/assets",
         {"/data/assets (owned by ", "mode 0777) may be written by other users", "`chmod go-w '/data/assets'`"},
         "/data/assets\n"},
        {"a link to another user's directory",
         "rmdir /data/assets && mkdir /data/theirs && chown 65534 /data/theirs && ln -s /data/theirs /data/assets",
         {"/data/assets is owned by ", "(uid 65534)", "`chown root '/data/assets'`"},
         "/data/assets\n/data/theirs\n"},
    };
    for (const bool engine_api : kBackends) {
        Deployment d;
        d.engine_api = engine_api;
        d.write_manifest();
        d.start();
        const std::string id = docker_inspect(d.container, "{{.Id}}");
        kl::test::TempDir seen;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(backend_name(engine_api)) + ": " + c.what);
            kl::test::VornServer server;
            serve_key_files(d, server, key_files);
            auto env = d.env();
            env["KL_PREPARE"] = c.prepare;
            env["KL_LEFT"] = (seen / "left").string();
            const std::string script =
                "mount -t tmpfs tmpfs /data && mkdir /data/assets && eval \"$KL_PREPARE\" || exit 99; \"$0\" \"$@\"; "
                "status=$?; find /data -mindepth 1 | sort > \"$KL_LEFT\"; exit $status";
            auto p = PtySession::exec("/usr/bin/unshare",
                                      {"unshare", "--mount", "sh", "-c", script, kl::test::kestrolane_binary(), "update",
                                       d.uid},
                                      env);
            for (const auto& [question, answer] : std::vector<std::pair<std::string, std::string>>{
                     {"Select [1-8]", "4"}, {"Generate and mount key-files?", "y"}}) {
                ASSERT_TRUE(p.wait_for(question)) << p.screen();
                p.type(answer + "\r");
            }
            EXPECT_EQ(p.finish(std::chrono::seconds(90)), 1) << p.screen();
            for (const auto& text : c.said) EXPECT_THAT(p.screen(), HasSubstr(text));
            EXPECT_THAT(p.screen(), Not(HasSubstr("Key-files generated and mounted!")));
            EXPECT_EQ(kl::read_file(seen / "left"), c.left);
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
            EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        }

        const AssetsDir assets{"/data/assets/" + d.container};
        kl::test::VornServer server;
        serve_key_files(d, server, key_files);
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "4"}, {"Generate and mount key-files?", "y"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr("✓ Key-files generated and mounted!"));
        EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/a/config.yml"}).out, "secret=a=b c");
    }
}

}  // namespace

namespace {

// The container `d` names made through the Engine API with `env` exactly as
// listed (a name given twice included), on the deployment's network and
// volume, and started.
void start_with_environment(Deployment& d, const std::vector<std::string>& env) {
    const auto socket = kl::test::engine::socket_for("");
    ASSERT_TRUE(socket);
    const nlohmann::json body = {{"Image", d.image},
                                 {"Env", env},
                                 {"Labels", {{"kl_uid", d.uid}}},
                                 {"HostConfig", {{"NetworkMode", d.network}, {"Binds", {d.volume + ":/data"}}}}};
    auto made = kl::test::engine::call(*socket, "POST", "/containers/create?name=" + d.container, body.dump());
    ASSERT_TRUE(made.ok()) << made.body;
    ASSERT_TRUE(docker_cmd({"start", d.container}).success());
}

}  // namespace

// A name given twice (what an env-file that overrides a setting makes) keeps
// each of its values at its place across a recreation, on both back-ends.
// Where the command line could hand one of them over only on docker's
// argument list (a value of several lines, which no env-file line holds),
// the change is refused before anything stops, naming the variable and
// never its value; the Engine API carries it.
TEST(UpdateCommandEngine, ANameGivenTwiceKeepsEachValueAtItsPlaceOrIsRefusedBeforeAnythingStops) {
    struct Case {
        bool engine_api;
        std::vector<std::string> env;
    };
    const std::vector<std::string> plain = {"X=1", "Y=0", "X=2"};
    const std::vector<std::string> lines = {"X=first\nsecond-line", "Y=0", "X=2"};
    for (const Case& c : {Case{false, plain}, Case{true, plain}, Case{false, lines}, Case{true, lines}}) {
        const bool refused = !c.engine_api && c.env == lines;
        SCOPED_TRACE(std::string(backend_name(c.engine_api)) + (c.env == lines ? ", a value of two lines" : ""));
        Deployment d;
        d.engine_api = c.engine_api;
        start_with_environment(d, c.env);
        d.write_manifest();
        const std::string before = docker_inspect(d.container, "{{.Id}} {{json .Config.Env}}");
        const std::string listed = nlohmann::json(c.env).dump();
        ASSERT_THAT(before, HasSubstr(listed.substr(0, listed.size() - 1)));
        std::string out;
        const int status = d.update(d.uid, localhost_port_change(), out);
        if (refused) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_THAT(out, HasSubstr("environment variable `X` is given 2 times"));
            EXPECT_THAT(out, Not(HasSubstr("second-line")));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{json .Config.Env}}"), before);
            EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
            continue;
        }
        ASSERT_EQ(status, 0) << out;
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        const std::string after = docker_inspect(d.container, "{{.Id}} {{json .Config.Env}}");
        EXPECT_NE(after.substr(0, 64), before.substr(0, 64));
        EXPECT_EQ(after.substr(65), before.substr(65));
        EXPECT_THAT(d.argv_log(), Not(HasSubstr("X=")));
    }
}

// The docker program adds the proxies of its client configuration to every
// container it creates: a recreation on either back-end gives the container
// none of them, and leaves the configuration as it was. A variable that
// reaches the new container from elsewhere all the same (docker made to
// read the proxies, or a create request changed on the way to the engine)
// fails the recreation's check, which puts the previous container back.
TEST(UpdateCommandEngine, TheClientConfigurationsProxiesReachNoContainerAndAnAddedVariableIsRolledBack) {
    const std::string config = R"({
	"auths": {"registry.invalid": {"auth": "b3A6UkVHUEFTUw=="}},
	"proxies": {"default": {"httpProxy": "http://op:PROXYPASS@proxy.internal:3128",
	                        "httpsProxy": "http://op:PROXYPASS@proxy.internal:3128", "noProxy": "localhost"}}
})";
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        TempDir client;
        write_text(client / "config.json", config);
        std::filesystem::permissions(client / "config.json", std::filesystem::perms(0640));
        Deployment d;
        d.engine_api = engine_api;
        d.extra_env["DOCKER_CONFIG"] = client.path().string();
        d.start();
        d.write_manifest();
        std::string out;
        ASSERT_EQ(d.update(d.uid, localhost_port_change(), out), 0) << out;
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        const std::string env = docker_inspect(d.container, "{{json .Config.Env}}");
        for (const char* proxy : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            EXPECT_THAT(env, Not(HasSubstr(std::string("\"") + proxy + "="))) << env;
        EXPECT_THAT(env, Not(HasSubstr("PROXYPASS")));
        EXPECT_EQ(kl::read_file(client / "config.json"), config);
        EXPECT_EQ(std::filesystem::status(client / "config.json").permissions(), std::filesystem::perms(0640));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(client.path()), {}), 1);

        // Something adds a variable on the way.
        std::optional<kl::test::EngineRelay> relay;
        if (engine_api) {
            relay.emplace();
            // The image's PATH, which the engine adds back itself, becomes a
            // variable of the same length.
            relay->replace("\"PATH=/bin\"", "\"HTTP_PX=1\"");
            d.engine_host = relay->docker_host();
        } else {
            d.extra_env["KL_CREATE_CONFIG"] = client.path().string();
        }
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        const std::string manifest_before = d.manifest();
        EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
        EXPECT_THAT(out, HasSubstr("the new container does not carry what it was made with: environment variable `"));
        EXPECT_THAT(out, HasSubstr(engine_api ? "`HTTP_PX` it was not given" : "`HTTPS_PROXY` it was not given"));
        EXPECT_THAT(out, Not(HasSubstr("environment variable `PATH`")));
        EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        EXPECT_THAT(out, Not(HasSubstr("PROXYPASS")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
        EXPECT_EQ(d.manifest(), manifest_before);
        EXPECT_EQ(kl::read_file(client / "config.json"), config);
    }
}

// Mounts mean what docker's "-v" means on both back-ends: a bind mount whose
// host folder is gone is recreated with the folder made again. What the two
// would mount in two ways is refused before anything stops or is made: a
// swap to "./relx" (the working directory's folder on the command line, a
// volume in the manifest), and a host path holding ":".
TEST(UpdateCommandEngine, MountsMeanWhatDockerVMeansOnBothBackEndsOrAreRefusedBeforeAnythingStops) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        {
            Deployment d;
            d.engine_api = engine_api;
            const std::filesystem::path gone = d.host_dir / "gone";
            std::filesystem::create_directories(gone);
            d.start({"-v", gone.string() + ":/cfg"});
            d.write_manifest();
            std::filesystem::remove(gone);
            std::string out;
            ASSERT_EQ(d.update(d.uid, localhost_port_change(), out), 0) << out;
            EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
            EXPECT_TRUE(std::filesystem::is_directory(gone));
            EXPECT_THAT(docker_inspect(d.container, "{{range .Mounts}}{{.Type}}:{{.Source}}:{{.Destination}} {{end}}"),
                        HasSubstr("bind:" + gone.string() + ":/cfg"));

            const std::string before = docker_inspect(d.container, "{{.Id}}");
            const std::string manifest_before = d.manifest();
            TempDir cwd;
            const auto here = std::filesystem::current_path();
            std::filesystem::current_path(cwd.path());
            const int status = d.update(d.uid, {{"Select [1-8]", "2"},
                                                {"Select [1-4]", "2"},
                                                {"Select [1-3]", "1"},
                                                {"New host path or volume name", "./relx"}},
                                        out);
            std::filesystem::current_path(here);
            EXPECT_EQ(status, 1) << out;
            EXPECT_THAT(out, HasSubstr("the mount source `./relx` is neither an absolute host path nor a volume name"));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_FALSE(std::filesystem::exists(cwd / "relx"));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), before + " true");
            EXPECT_EQ(d.manifest(), manifest_before);
        }
        {
            Deployment d;
            d.engine_api = engine_api;
            const std::filesystem::path colon = d.host_dir / "a:b";
            std::filesystem::create_directories(colon);
            d.start({"--mount", "type=bind,source=" + colon.string() + ",target=/colon"});
            d.write_manifest();
            const std::string before = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
            std::string out;
            EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
            EXPECT_THAT(out, HasSubstr("the host path `" + colon.string() + "` holds \":\", which a mount cannot carry"));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), before);
            EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        }
    }
}

namespace {

// The Docker layer's log lines, which a recreation's own lines stand for.
void expect_no_docker_layer_lines(const std::string& out) {
    for (const char* logged : {"Container created:", "Running: docker", "Container started:", "Pulling image:",
                               "Attaching "})
        EXPECT_THAT(out, Not(HasSubstr(logged)));
}

// The container removed while the menus wait: each recreation tells its own
// lines, its stop and its move to the backup name fail without effect, and
// the container is made anew under its name, on both back-ends. Only the
// main menu's "Recreate container" says there was none to back up. One
// deployment per back-end goes through the changes in turn, each made
// while its container is gone.
TEST(UpdateCommandEngine, AContainerGoneWhileTheMenuWaitsIsMadeAnewUnderItsName) {
    using Dialogue = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Dialogue dialogue;
        const char* done;    // the closing line the change's own steps give
        const char* served;  // the key files of the served template; none without a server
    };
    // In this order: the key file mounted at the start is removed first,
    // and "Add key-file" is offered once there is none.
    const Case cases[] = {
        {"key-file removal",
         {{"Select [1-8]", "4"}, {"Select [1-5]", "4"}, {"Select file to remove", "1"}, {"Proceed with removal?", "y"}},
         "✓ Key-file 'app.conf' removed!", nullptr},
        {"port exposure", localhost_port_change(), "✓ Container updated successfully!", nullptr},
        {"volume removal",
         {{"Select [1-8]", "2"}, {"Select [1-4]", "3"}, {"Select [1-2]", "1"}, {"Proceed?", "y"}},
         "✓ Volume removed successfully!", nullptr},
        {"key files from the template",
         {{"Select [1-8]", "4"}, {"Generate and mount key-files?", "y"}},
         "✓ Key-files generated and mounted!", R"([{"name":"A","container_path":"/etc/a.conf","template":"a"}])"},
    };
    for (const bool engine_api : kBackends) {
        Deployment d;
        d.engine_api = engine_api;
        const AssetsDir assets{"/data/assets/" + d.container};
        const auto keys = assets.key_files(
            {{"app.conf", "x=1\n"}, {"app.conf.meta.json", R"({"container_path":"/etc/app.conf"})"}});
        d.start({"-v", (keys / "app.conf").string() + ":/etc/app.conf:ro"});
        d.write_manifest();
        d.at_first_question = [&] { ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success()); };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(backend_name(engine_api)) + ": " + c.what);
            std::optional<kl::test::VornServer> server;
            if (c.served) {
                server.emplace();
                serve_key_files(d, *server, c.served);
            }
            std::string out;
            ASSERT_EQ(d.update(d.uid, c.dialogue, out), 0) << out;
            EXPECT_THAT(out, HasSubstr(c.done));
            EXPECT_THAT(out, Not(HasSubstr("No existing container to backup.")));
            EXPECT_THAT(out, Not(HasSubstr("No such container")));
            expect_no_docker_layer_lines(out);
            EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
            EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
            EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        }
    }
}

// Docker discards the ports of a container on the host's network, and of
// one without a network: a change that would publish one is refused before
// anything stops, saying why, and the manifest keeps what it said. The
// internal-only choice publishes nothing, which such a container does, and
// goes through.
TEST(UpdateCommandEngine, APortChangeDockerDiscardsIsRefusedBeforeAnythingStops) {
    struct Case {
        const char* network;
        const char* why;
    };
    const Case cases[] = {
        {"host", "the container runs on the host's network (--network host), where Docker publishes no port"},
        {"none", "the container has no network (--network none), where Docker publishes no port"},
    };
    for (const bool engine_api : kBackends) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(backend_name(engine_api)) + ", --network " + c.network);
            Deployment d;
            d.idle_waits = true;
            d.engine_api = engine_api;
            ASSERT_TRUE(docker_cmd({"run", "-d", "--name", d.container, "--network", c.network, "-l",
                                    "kl_uid=" + d.uid, d.image})
                            .success());
            d.write_manifest();
            const std::string id = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
            const std::string manifest_before = d.manifest();
            std::string out;
            EXPECT_EQ(d.update(d.uid, {{"Select [1-8]", "1"}, {"Select [1-5]", "2"}}, out), 1) << out;
            EXPECT_THAT(out, HasSubstr(c.why));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), id);
            EXPECT_EQ(d.manifest(), manifest_before);

            EXPECT_EQ(d.update(d.uid,
                               {{"Select [1-8]", "1"},
                                {"Select [1-5]", "1"},
                                {"Internal port (container) (0-65535) [5432]", ""},
                                {"Proceed?", "y"}},
                               out),
                      0)
                << out;
            EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
            EXPECT_EQ(docker_inspect(d.container, "{{.HostConfig.NetworkMode}} {{.State.Running}}"),
                      std::string(c.network) + " true");
        }
    }
}

// What a creation is handed beside its request is settled before anything
// stops. On the command line: a client configuration docker cannot read is
// handed to docker as it is (docker warns and takes no proxies from it); one
// larger than a copy is made of, or a temporary directory the copy cannot
// be made in, is refused with the container running as it was. The Engine
// API, which reads neither, goes through.
TEST(UpdateCommandEngine, WhatACreationIsHandedIsSettledBeforeAnythingStops) {
    const std::string proxies =
        R"({"proxies":{"default":{"httpProxy":"http://op:PROXYPASS@proxy.internal:3128"}}})";
    struct Case {
        const char* what;
        std::string config;
        bool temporary_is_a_file;
        const char* refused;  // what the command line says; none: it goes through
        bool engine_api = false;
    };
    const Case cases[] = {
        {"a configuration docker cannot read", proxies.substr(0, proxies.size() - 1), false, nullptr},
        {"a configuration larger than a copy is made of",
         R"({"auths":{},"x":")" + std::string(16 * 1024 * 1024, 'a') + R"("})", false, "larger than the 16 MiB"},
        {"the temporary directory is a file", proxies, true, "(TMPDIR)"},
        {"the temporary directory is a file", proxies, true, nullptr, true},
    };
    std::optional<Deployment> command_line, engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + backend_name(c.engine_api));
        std::optional<Deployment>& deployment = c.engine_api ? engine : command_line;
        if (!deployment) {
            deployment.emplace();
            deployment->engine_api = c.engine_api;
            deployment->idle_waits = true;
            deployment->start();
            deployment->write_manifest();
        }
        Deployment& d = *deployment;
        TempDir client, temp;
        write_text(client / "config.json", c.config);
        d.extra_env["DOCKER_CONFIG"] = client.path().string();
        d.extra_env["TMPDIR"] = temp.path().string();
        if (c.temporary_is_a_file) {
            write_text(temp / "file", "");
            d.extra_env["TMPDIR"] = (temp / "file").string();
        }
        const std::string before = docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}");
        const std::string manifest_before = d.manifest();
        std::string out;
        const int status = d.update(d.uid, localhost_port_change(), out);
        d.extra_env.clear();
        if (!c.refused) {
            ASSERT_EQ(status, 0) << out;
            EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
            EXPECT_THAT(docker_inspect(d.container, "{{json .Config.Env}}"), Not(HasSubstr("PROXYPASS")));
            continue;
        }
        EXPECT_EQ(status, 1) << out;
        EXPECT_THAT(out, HasSubstr("Error: Failed to create container: "));
        EXPECT_THAT(out, HasSubstr(c.refused));
        EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.StartedAt}}"), before);
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(std::filesystem::exists(d.home / "set_aside" / (d.container + ".json")));
        EXPECT_EQ(d.manifest(), manifest_before);
    }
}

// A creation Docker refuses ends with Docker's own text after the change's
// words, with no words of the program's in between, on both back-ends, and
// no line of the Docker layer shows among the change's: a port change
// ("Failed to create container: {}", its backup restored), then the
// recovery mode's recreation of the container once it is gone ("Failed to
// recreate container: {}"), from an image Docker cannot get.
TEST(UpdateCommandEngine, ARefusedCreationEndsWithDockersOwnText) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.start();
        d.write_manifest();
        std::string out;
        // An address the host does not have: Docker refuses the start.
        EXPECT_EQ(d.update(d.uid,
                           {{"Select [1-8]", "1"},
                            {"Select [1-5]", "4"},
                            {"Internal port (container)", "80"},
                            {"Bind IP address", "203.0.113.9"},
                            {"External port", std::to_string(kl::test::free_port())},
                            {"Proceed?", "y"}},
                           out),
                  1)
            << out;
        EXPECT_THAT(out, HasSubstr("Error: Failed to create container: Error response from daemon: "));
        EXPECT_THAT(out, Not(HasSubstr("docker run failed")));
        EXPECT_THAT(out, HasSubstr("Container restored from backup."));
        expect_no_docker_layer_lines(out);

        ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
        // A registry that refuses at once: the pull fails without delay.
        d.image = "127.0.0.1:1/kl-test/absent:0";
        d.write_manifest();
        EXPECT_EQ(d.update(d.uid, {{"What would you like to do?", "1"}, {"Continue without secrets?", "y"}}, out), 1)
            << out;
        const auto said = out.find("Error: Failed to recreate container: ");
        ASSERT_NE(said, std::string::npos) << out;
        EXPECT_THAT(out.substr(said), HasSubstr("127.0.0.1:1/kl-test/absent:0"));
        EXPECT_THAT(out, Not(HasSubstr("docker run failed")));
        expect_no_docker_layer_lines(out);
    }
}

// With the container gone, "Current configuration:" lists one line per
// manifest volume, "    - {} → {}" with its volume name and path, a bind
// recorded by its host path alone included; then the recovery mode starts.
TEST(UpdateCommandEngine, AGoneContainersConfigurationListsEveryManifestVolume) {
    for (const bool engine_api : kBackends) {
        SCOPED_TRACE(backend_name(engine_api));
        Deployment d;
        d.engine_api = engine_api;
        d.volumes_yaml += R"(- name: conf
  host_path: /srv/app/conf
  container_path: /etc/app
  docker_volume: ''
  volume_type: bind
  mode: ro
  persistent: true
)";
        d.write_manifest();
        std::string out;
        ASSERT_EQ(d.update(d.uid, {{"What would you like to do?", "5"}}, out), 0) << out;
        EXPECT_THAT(out, HasSubstr(fmt::format("  Volumes:\r\n    - {} → /data\r\n    -  → /etc/app\r\n", d.volume)));
        EXPECT_THAT(out, HasSubstr("Container Recovery Mode"));
    }
}

// A MAC address the deployment gave the container survives a port change,
// as this engine (API 1.41) shows it (the container's Config) and as a
// later one does (on the endpoint alone: a relay empties the Config's in
// the old container's inspect reply): through the Engine API, and through
// a docker program of this engine's API, which gives it as the container's.
// A docker of API 1.44 or later gives it per network, which it does not
// send to an engine of 1.41: the command line refuses the change by name
// before anything stops; a move into another container's network
// namespace, which leaves the MAC address behind, is not. (The harness
// makes the container through the Engine API, which takes it from any
// client.)
TEST(UpdateCommandEngine, AMacAddressTheDeploymentGaveSurvivesOrIsRefusedBeforeAnythingStops) {
    const unsigned salt = static_cast<unsigned>(::getpid());
    const auto per_network = kl::test::docker_of_api_1_44();
    struct Case {
        bool engine_api;
        bool on_the_endpoint_alone;
        bool per_network_docker;
        // Moved into another container's network namespace rather than
        // given a port (after the refused port change, for such a docker).
        bool into_a_peer;
    };
    const Case cases[] = {{true, false, false, false}, {true, true, false, false}, {false, false, false, false},
                          {false, true, false, false},  {false, false, true, true},  {true, false, false, true},
                          {false, false, false, true}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(backend_name(c.engine_api)) +
                                 (c.per_network_docker ? " of API 1.44 or later" : "") +
                                 (c.on_the_endpoint_alone ? ", on the endpoint alone" : ", in the container's Config") +
                                 (c.into_a_peer ? ", into another container's network namespace" : "");
        SCOPED_TRACE(name);
        if (c.per_network_docker && !per_network) {
            std::cerr << "no docker of API 1.44 or later here: not tried: " << name << "\n";
            continue;
        }
        Deployment d;
        d.idle_waits = true;
        d.engine_api = c.engine_api;
        if (c.per_network_docker) {
            kl::test::wrap_another_docker(d.bin / "docker", "/usr/bin/docker", *per_network);
        }
        const std::string mac = fmt::format("02:6b:{:02x}:{:02x}:{:02x}:{:02x}", (salt >> 16) & 0xff,
                                            (salt >> 8) & 0xff, salt & 0xff, n++);
        kl::test::EngineRelay relay;
        if (c.on_the_endpoint_alone)
            relay.replace_in_replies("/containers/" + d.container + "/json",
                                     "\"MacAddress\":\"" + mac + "\",\"OnBuild\"",
                                     "\"MacAddress\":\"\"" + std::string(mac.size(), ' ') + ",\"OnBuild\"");
        d.engine_host = relay.docker_host();
        const auto socket = kl::test::engine::socket_for("");
        ASSERT_TRUE(socket);
        const nlohmann::json body = {{"Image", d.image},
                                     {"MacAddress", mac},
                                     {"Labels", {{"kl_uid", d.uid}}},
                                     {"HostConfig", {{"NetworkMode", d.network}, {"Binds", {d.volume + ":/data"}}}}};
        auto made = kl::test::engine::call(*socket, "POST", "/containers/create?name=" + d.container, body.dump());
        ASSERT_TRUE(made.ok()) << made.body;
        ASSERT_TRUE(docker_cmd({"start", d.container}).success());
        d.write_manifest();
        const std::string macs =
            "{{.Config.MacAddress}} {{(index .NetworkSettings.Networks \"" + d.network + "\").MacAddress}}";
        ASSERT_EQ(docker_inspect(d.container, macs), mac + " " + mac);
        const std::string old_id = docker_inspect(d.container, "{{.Id}}");
        std::string out;
        if (!c.per_network_docker && !c.into_a_peer) {
            ASSERT_EQ(d.update(d.uid, localhost_port_change(), out), 0) << out;
            EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
            EXPECT_NE(docker_inspect(d.container, "{{.Id}}"), old_id);
            EXPECT_EQ(docker_inspect(d.container, macs), mac + " " + mac);
        } else if (c.per_network_docker) {
            EXPECT_EQ(d.update(d.uid, localhost_port_change(), out), 1) << out;
            EXPECT_THAT(out, HasSubstr("Failed to create container: the docker command line cannot carry the "
                                       "container's Config.MacAddress (docker "));
            EXPECT_THAT(out, HasSubstr("needs API 1.44, and this engine speaks API 1.41"));
            EXPECT_THAT(out, Not(HasSubstr("Stopping container...")));
            EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), old_id + " true");
            EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        }
        if (!c.into_a_peer) continue;
        // In another container's network namespace Docker refuses a MAC
        // address: the container leaves it behind, on every docker, and
        // nothing is refused. The namespace typed by the other container's
        // name (or, through the Engine API here, by its short id, as Docker
        // takes it too) is the one Docker names by its full id.
        const std::string peer = d.litter.container("updpeer");
        ASSERT_TRUE(docker_cmd({"run", "-d", "--name", peer, d.image}).success());
        const std::string peer_id = docker_inspect(peer, "{{.Id}}");
        const std::string typed = c.engine_api ? peer_id.substr(0, 12) : peer;
        ASSERT_EQ(d.update(d.uid, {{"Select [1-8]", "3"}, {"New network name", "container:" + typed}, {"Proceed?", "y"}},
                           out),
                  0)
            << out;
        EXPECT_THAT(out, HasSubstr("Container updated successfully!"));
        EXPECT_EQ(docker_inspect(d.container, "{{.HostConfig.NetworkMode}} {{.Config.MacAddress}} {{.State.Running}}"),
                  "container:" + peer_id + "  true");
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    }
}

}  // namespace
