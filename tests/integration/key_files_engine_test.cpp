// The update command's key files and template upgrade on the private engine:
// the whole command run in this process on scripted answers, with the
// templates served by the local server and the key files under a temporary
// assets root (never the host's own).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <csignal>
#include <thread>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "prompt/prompt.hpp"
#include "support/docker_engine_support.hpp"
#include "support/manifest_fixture.hpp"
#include "support/child.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "update/key_files.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using kl::test::docker_inspect;
using kl::test::EngineLitter;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

struct Deployment {
    EngineLitter litter;
    TempDir home, assets;
    VornServer server;
    kl::test::ScopedEnv plain{"NO_COLOR", "1"};
    std::unique_ptr<kl::docker::Runtime> docker = kl::docker::open_runtime();
    std::string uid = kl::test::unique_name("kf");
    std::string network = litter.network("kfnet");
    std::string volume = litter.volume("kfdata");
    std::string container = litter.container("kfapp");
    std::string image = litter.image("kfidle");
    std::string out;
    kl::prompt::ScriptedPrompt prompt;
    kl::update::UpdateHost host{.docker = *docker,
                                .home = home.path(),
                                .assets_root = assets.path(),
                                .out = [this](std::string_view t) { out += t; },
                                .prompt = prompt,
                                .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                                .copy_image = kl::test::test_image(),
                                .api_client = [this] { return kl::api::ApiClient::create(server.base_url(), "k"); },
                                .waits = kl::test::short_waits()};

    Deployment() {
        litter.also_container(container + "_backup");
        // The test image idling (and stopping at once when asked): a
        // recreated container runs the image's own command.
        kl::test::make_idle_image(litter, image);
        kl::test::write_into_volume(volume, "f", "kept\n");
    }
    ~Deployment() { docker_cmd({"volume", "rm", "-f", volume + "_upgrade_backup"}); }

    void start(std::vector<std::string> extra = {}, std::vector<std::string> command = {}) {
        std::vector<std::string> args = {"run", "-d", "--name", container, "--network", network, "-v", volume + ":/data",
                                         "-e", "PORT=8080", "-l", "kl_template_id=tpl_kf", "-l",
                                         "kl_template_version=1.0", "-l", "rule=Host(`a`)&&x=y", "-l",
                                         "kl_uid=" + uid};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(image);
        args.insert(args.end(), command.begin(), command.end());
        auto r = docker_cmd(args);
        ASSERT_TRUE(r.success()) << r.err;
        kl::test::write_manifest_fixture(home.path(), {.uid = uid,
                                                       .species = "kf",
                                                       .container = container,
                                                       .image = image,
                                                       .network = network});
    }
    void serve(const std::string& version, const std::string& image_ref, const std::string& key_files) {
        const auto colon = image_ref.rfind(':');
        server.on("GET", "/api/v1/templates/kf",
                  VornServer::Reply{200, VornServer::envelope("template", fmt::format(
                                                                              R"({{"kind":"Asset","version":"{}",
                    "metadata":{{"slug":"kf"}},"image":{{"base":"{}","variants":[{{"tag":"{}"}}]}},"key_files":{}}})",
                                                                              version, image_ref.substr(0, colon),
                                                                              image_ref.substr(colon + 1), key_files))});
    }
    int update(const std::vector<std::string>& answers) {
        for (const auto& a : answers) prompt.add(a);
        out.clear();
        return kl::update::run_update(uid, host);
    }
    fs::path keys() const { return kl::manifest::key_files_dir(assets.path(), container); }
    std::string mounts() const {
        return docker_inspect(container,
                              "{{range .Mounts}}{{.Source}}{{.Name}}>{{.Destination}}:{{.RW}} {{end}}");
    }
    std::string manifest() const { return kl::read_file(home / "manifests" / uid / "manifest.yaml"); }
    // Runs `update` on `answers` in a child that is killed right after its
    // first docker command `step` has run.
    void killed_after(const std::string& step, const std::vector<std::string>& answers) {
        killed_by("[ \"$1\" = \"$KL_KILL_AFTER\" ] && kill -9 $PPID", "KL_KILL_AFTER", step, answers);
    }
    // The same, killed as it runs its first docker command once `path`
    // exists.
    void killed_once_there(const fs::path& path, const std::vector<std::string>& answers) {
        killed_by("[ -e \"$KL_KILL_WHEN\" ] && kill -9 $PPID", "KL_KILL_WHEN", path.string(), answers);
    }
    // Runs `update` on `answers` in a child whose docker runs each command,
    // then `kill` (a shell line that kills the run when it holds), with
    // `variable` set to `value`.
    void killed_by(const std::string& kill, const std::string& variable, const std::string& value,
                   const std::vector<std::string>& answers) {
        TempDir bin;
        write_text(bin / "docker", "#!/bin/sh\n/usr/bin/docker \"$@\"; status=$?\n" + kill + "\nexit $status\n");
        fs::permissions(bin / "docker", fs::perms(0755));
        auto child = kl::test::run_in_child([&] {
            ::setenv("KESTROLANE_DOCKER_BIN", (bin / "docker").c_str(), 1);
            ::setenv(variable.c_str(), value.c_str(), 1);
            auto docker = kl::docker::open_runtime();
            kl::update::UpdateHost child_host{.docker = *docker,
                                              .home = home.path(),
                                              .assets_root = assets.path(),
                                              .out = [](std::string_view) {},
                                              .prompt = prompt,
                                              .sleep = host.sleep,
                                              .copy_image = host.copy_image,
                                              .api_client = host.api_client,
                                              .waits = host.waits};
            for (const auto& a : answers) prompt.add(a);
            return kl::update::run_update(uid, child_host);
        });
        EXPECT_EQ(child.status, 128 + SIGKILL) << child.out << child.err;
    }
    // An image whose own command ends at once: a container made from it
    // holds only by the command it is given.
    std::string failing_image() {
        const std::string made = litter.image("kffailing");
        const std::string seed = litter.container("kffailseed");
        EXPECT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
        EXPECT_TRUE(docker_cmd({"commit", "--change", R"(CMD ["sh", "-c", "echo no-config >&2; exit 1"])", seed, made})
                        .success());
        return made;
    }
    // The failing run's error: the update command ends with it (exit 1).
    std::string failed_update(const std::vector<std::string>& answers) {
        return kl::test::error_of([&] { update(answers); });
    }
    // The menu number of a key file as the listing shows it.
    std::string number_of(const std::string& name) const {
        auto names = kl::update::list_key_files(keys());
        return std::to_string(std::find(names.begin(), names.end(), name) - names.begin() + 1);
    }
};

const char* kTwoKeyFiles = R"([
  {"name":"App","description":"main","container_path":"/etc/app/app.conf","template":"port={{deploy.PORT}}"},
  {"name":"Mine","container_path":"/etc/app/myapp.conf","mode":"rw","template":"mine"}])";

TEST(KeyFilesEngine, AddMountsTheRenderedFilesAndRegenerateNamesThem) {
    Deployment d;
    const std::string old_conf = (d.assets / "old-app.conf").string();
    write_text(old_conf, "old");
    d.start({"-v", old_conf + ":/etc/app/app.conf:ro"});
    d.serve("1.0", d.image, kTwoKeyFiles);

    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
    for (const auto* line : {"Available key-files from template:", "  • App → /etc/app/app.conf", "    main",
                             "→ Generating key-files...", "  → Replacing existing mount: /etc/app/app.conf",
                             "→ Creating container with key-files...", "✓ Key-files generated and mounted!"})
        EXPECT_THAT(d.out, HasSubstr(line));
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf"), "port=8080");
    EXPECT_EQ(kl::read_file(d.keys() / "myapp.conf"), "mine");
    auto meta = json::parse(kl::read_file(d.keys() / "app.conf.meta.json"));
    EXPECT_EQ(meta["container_path"], "/etc/app/app.conf");
    EXPECT_FALSE(meta.contains("name"));
    // Rendered from the container's environment (secrets included): the
    // directories made for them are the owner's alone, the mounted files
    // readable by whatever user the container runs as, the sidecars not.
    for (const auto* file : {"app.conf", "myapp.conf"}) EXPECT_EQ(kl::test::file_mode(d.keys() / file), 0644u) << file;
    for (const auto* file : {"app.conf.meta.json", "myapp.conf.meta.json"})
        EXPECT_EQ(kl::test::file_mode(d.keys() / file), 0600u) << file;
    EXPECT_EQ(kl::test::file_mode(d.keys()), 0700u);
    EXPECT_EQ(kl::test::file_mode(d.keys().parent_path()), 0700u);

    const std::string mounts = d.mounts();
    EXPECT_THAT(mounts, HasSubstr(d.volume + ">/data:true"));
    EXPECT_THAT(mounts, HasSubstr((d.keys() / "app.conf").string() + ">/etc/app/app.conf:false"));
    EXPECT_THAT(mounts, HasSubstr((d.keys() / "myapp.conf").string() + ">/etc/app/myapp.conf:true"));
    EXPECT_THAT(mounts, Not(HasSubstr(old_conf)));
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "port=8080");
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"rule\"}}"), "Host(`a`)&&x=y");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());

    // Now the menu offers the key files; regenerating writes their names
    // (and narrows a directory an earlier version left open).
    fs::permissions(d.keys(), fs::perms(0755));
    ASSERT_EQ(d.update({"4", "3", "y"}), 0) << d.out;
    EXPECT_EQ(kl::test::file_mode(d.keys()), 0700u);
    EXPECT_EQ(kl::test::file_mode(d.keys() / "app.conf"), 0644u);
    EXPECT_THAT(d.out, HasSubstr("Key Files management:"));
    EXPECT_THAT(d.out, HasSubstr("  → Replacing old mount: " + (d.keys() / "app.conf").string()));
    EXPECT_THAT(d.out, HasSubstr("✓ Key-files regenerated and migrated to new path!"));
    EXPECT_EQ(json::parse(kl::read_file(d.keys() / "app.conf.meta.json"))["name"], "App");
    EXPECT_EQ(json::parse(kl::read_file(d.keys() / "myapp.conf.meta.json"))["name"], "Mine");
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
}

TEST(KeyFilesEngine, RemovingOneKeyFileKeepsItsNeighbourMounted) {
    Deployment d;
    d.start();
    d.serve("1.0", d.image, kTwoKeyFiles);
    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;

    ASSERT_EQ(d.update({"4", "4", d.number_of("app.conf"), "y"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("  → Removing mount: /etc/app/app.conf"));
    EXPECT_THAT(d.out, HasSubstr("✓ Removed app.conf from disk"));
    EXPECT_THAT(d.out, HasSubstr("✓ Key-file 'app.conf' removed!"));
    const std::string mounts = d.mounts();
    EXPECT_THAT(mounts, Not(HasSubstr("/etc/app/app.conf")));
    EXPECT_THAT(mounts, HasSubstr((d.keys() / "myapp.conf").string() + ">/etc/app/myapp.conf:true"));
    EXPECT_THAT(mounts, HasSubstr(d.volume + ">/data:true"));
    EXPECT_FALSE(fs::exists(d.keys() / "app.conf"));
    EXPECT_FALSE(fs::exists(d.keys() / "app.conf.meta.json"));
    EXPECT_TRUE(fs::exists(d.keys() / "myapp.conf.meta.json"));

    // The last one: warned about, and the container keeps running without it.
    ASSERT_EQ(d.update({"4", "4", "1", "y"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("⚠ This is the only key-file."));
    EXPECT_THAT(d.mounts(), Not(HasSubstr("/etc/app/")));
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
}

// Most services' images run as a user of their own, and the key files are
// mounted one file at a time: that user reads them, while the directories
// keep the host's other users away from them.
TEST(KeyFilesEngine, AContainerRunningAsAnotherUserReadsItsKeyFilesThatOtherLocalUsersCannot) {
    Deployment d;
    const std::string seed = d.litter.container("kfuserseed");
    ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
    d.image = d.litter.image("kfuser");
    ASSERT_TRUE(docker_cmd({"commit", "--change", "USER 1000", "--change",
                            R"(CMD ["sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"])", seed, d.image})
                    .success());
    d.start();
    d.serve("1.0", d.image, kTwoKeyFiles);
    // The assets root lets anyone through, as a host's usually does: what
    // keeps another user out is below it.
    fs::permissions(d.assets.path(), fs::perms(0755));
    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;

    EXPECT_EQ(docker_cmd({"exec", d.container, "id", "-u"}).out, "1000\n");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "port=8080");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/myapp.conf"}).out, "mine");

    const auto as_another_user = [](std::vector<std::string> argv) {
        kl::ProcessSpec spec;
        spec.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
        return kl::run_process(spec);
    };
    auto listed = as_another_user({"ls", d.assets.path().string()});
    ASSERT_TRUE(listed.success()) << listed.err;
    EXPECT_EQ(listed.out, d.container + "\n");
    for (const auto& file : {d.keys() / "app.conf", d.keys() / "app.conf.meta.json"}) {
        auto r = as_another_user({"cat", file.string()});
        EXPECT_FALSE(r.success()) << file << ": " << r.out;
        EXPECT_THAT(r.err, HasSubstr("Permission denied")) << file;
    }
}

// A symbolic link planted at the container's directory or at its key-files
// directory would have the key files, secrets included, written where it
// points and that directory narrowed: it is refused, named, before anything
// changes.
TEST(KeyFilesEngine, ALinkPlantedOnTheWayToTheKeyFilesIsRefused) {
    Deployment d;
    d.start();
    d.serve("1.0", d.image, kTwoKeyFiles);
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    TempDir elsewhere;
    fs::permissions(elsewhere.path(), fs::perms(0755));
    const fs::path own = d.keys().parent_path();
    for (const fs::path& link : {own, d.keys()}) {
        SCOPED_TRACE(link.string());
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere.path(), link);

        const std::string error = kl::test::error_of([&] { d.update({"4", "y"}); });
        EXPECT_THAT(error, HasSubstr(link.string() + " is a symbolic link")) << d.out;
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_EQ(kl::test::file_mode(elsewhere.path()), 0755u);
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".json")));
        fs::remove_all(own);
    }

    // The root of them all is where the administrator put it, a link too:
    // one to a directory of this user's is followed, and the key files are
    // written and mounted below what it leads to (a link to another user's
    // directory is refused by its owner, as that directory would be).
    const fs::path root = d.assets / "root";
    fs::create_directory_symlink(elsewhere.path(), root);
    d.host.assets_root = root;
    EXPECT_EQ(d.update({"4", "y"}), 0) << d.out;
    const fs::path written = elsewhere / d.container / "key-files" / "app.conf";
    EXPECT_TRUE(fs::exists(written)) << d.out;
    EXPECT_THAT(d.mounts(), HasSubstr("app.conf>/etc/app/app.conf:false"));
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, kl::read_file(written));
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Running}}"), "true");
}

// `update` killed in the middle of a key-file change (its docker kills it
// right after the step named), then put back by the next `update`: the
// previous container runs as it did, and no file the killed run wrote is
// left to be offered as a key file it does not mount; the files it did not
// write stay.
TEST(KeyFilesEngine, AKilledKeyFileChangePutBackLeavesNoFileOfItsOwn) {
    Deployment d;
    d.start();
    d.serve("1.0", d.image, kTwoKeyFiles);
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    for (const std::string step : {"stop", "rename"}) {
        SCOPED_TRACE("Add key-file killed after " + step);
        d.killed_after(step, {"4", "y"});
        EXPECT_TRUE(fs::exists(d.keys() / "app.conf")) << "the killed run wrote its files";

        ASSERT_EQ(d.update({"8"}), 0) << d.out;
        EXPECT_THAT(d.out, HasSubstr("! Interrupted recreation: "));
        const std::string menu = d.prompt.asked().back();
        EXPECT_THAT(menu, HasSubstr("4) Add key-file"));
        EXPECT_THAT(menu, Not(HasSubstr("Key Files (configuration)")));
        EXPECT_TRUE(kl::update::list_key_files(d.keys()).empty());
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_THAT(d.mounts(), Not(HasSubstr("/etc/app/")));
    }

    // Regenerated from a template that brings a third key file: only that
    // one, which the run wrote anew, goes with the put-back, and the files
    // it wrote over are as they were (an operator's edit included).
    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
    write_text(d.keys() / "app.conf", "operator edit");
    const std::string sidecar = kl::read_file(d.keys() / "app.conf.meta.json");
    d.serve("1.1", d.image, R"([
  {"name":"App","container_path":"/etc/app/app.conf","template":"port={{deploy.PORT}}"},
  {"name":"Mine","container_path":"/etc/app/myapp.conf","mode":"rw","template":"mine"},
  {"name":"Extra","container_path":"/etc/app/extra.conf","template":"extra"}])");
    d.killed_after("rename", {"4", "3", "y"});
    EXPECT_TRUE(fs::exists(d.keys() / "extra.conf"));
    ASSERT_EQ(d.update({"8"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("! Interrupted recreation: "));
    auto left = kl::update::list_key_files(d.keys());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, testing::ElementsAre("app.conf", "myapp.conf"));
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf"), "operator edit");
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf.meta.json"), sidecar);
    EXPECT_FALSE(fs::exists(d.keys() / "extra.conf.meta.json"));
    EXPECT_THAT(d.mounts(), HasSubstr((d.keys() / "app.conf").string() + ">/etc/app/app.conf:false"));
}

// The template upgrade notes the key files it writes anew in the record that
// puts the container back: killed once they are written, and put back by
// the next run, it leaves none of them.
TEST(KeyFilesEngine, AKilledTemplateUpgradePutBackLeavesNoFileOfItsOwn) {
    Deployment d;
    d.start();
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    const std::string next = d.litter.image("kfnext");
    ASSERT_TRUE(docker_cmd({"tag", d.image, next}).success());
    d.serve("2.0", next, kTwoKeyFiles);
    d.killed_after("rename", {"5", "n", "y"});
    EXPECT_TRUE(fs::exists(d.keys() / "app.conf")) << "the killed run wrote its files";

    ASSERT_EQ(d.update({"8"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("! Interrupted recreation: "));
    EXPECT_THAT(d.prompt.asked().back(), HasSubstr("4) Add key-file"));
    EXPECT_TRUE(kl::update::list_key_files(d.keys()).empty());
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"kl_template_version\"}}"), "1.0");
    EXPECT_THAT(d.mounts(), Not(HasSubstr("/etc/app/")));
    EXPECT_EQ(kl::manifest::load_manifest(d.home.path(), d.uid).template_.id, "tpl_kf");
}

// A template upgrade killed once it kept the previous content of the key
// files it writes over, before its record: the copies are named by no
// record. The next update (here through the Engine API) names them and what
// removes them, and changes nothing: the key files stand as they were and
// the container runs on as it did.
TEST(KeyFilesEngine, KeptKeyFilesThatNoRecordNamesAreNamedByTheNextUpdate) {
    Deployment d;
    d.start();
    d.serve("1.0", d.image, kTwoKeyFiles);
    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
    const std::string id = docker_inspect(d.container, "{{.Id}}");
    const std::string conf = kl::read_file(d.keys() / "app.conf");
    const std::string next = d.litter.image("kfkept");
    ASSERT_TRUE(docker_cmd({"tag", d.image, next}).success());
    d.serve("2.0", next, kTwoKeyFiles);
    const fs::path copies = d.home / "set_aside" / (d.container + ".key-files");
    d.killed_once_there(copies, {"5", "n", "y"});
    ASSERT_TRUE(fs::exists(copies / "app.conf"));
    ASSERT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".json")));

    ASSERT_EQ(d.update({"8"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr(fmt::format("! {} holds earlier copies of the key files of '{}' that no record names",
                                             copies.string(), d.container)));
    EXPECT_THAT(d.out, HasSubstr(fmt::format("rm -r -- '{}'", copies.string())));
    EXPECT_THAT(d.out, Not(HasSubstr("Interrupted recreation")));
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf"), conf);
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");

    // Removed as told, nothing is named any more.
    fs::remove_all(copies);
    ASSERT_EQ(d.update({"8"}), 0) << d.out;
    EXPECT_THAT(d.out, Not(HasSubstr("that no record names")));
}

// A template upgrade killed right after its backup container went, before
// the manifest was written: the next update writes the new template into the
// manifest and goes on from it, so the deployment is already on the latest
// version.
TEST(KeyFilesEngine, ATemplateUpgradeKilledAfterItsBackupWentIsFinishedByTheNextUpdate) {
    Deployment d;
    d.start();
    const std::string next = d.litter.image("kfdone");
    ASSERT_TRUE(docker_cmd({"tag", d.image, next}).success());
    d.serve("2.0", next, kTwoKeyFiles);
    d.killed_after("rm", {"5", "n", "y"});
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_EQ(kl::manifest::load_manifest(d.home.path(), d.uid).template_.id, "tpl_kf");

    ASSERT_EQ(d.update({"5"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("! Interrupted recreation: "));
    EXPECT_THAT(d.out, HasSubstr("Current template: tpl_kf_v2_0\nCurrent version:  2.0\n"));
    EXPECT_THAT(d.out, HasSubstr("✓ Already on latest version!"));
    const auto m = kl::manifest::load_manifest(d.home.path(), d.uid);
    EXPECT_EQ(m.template_.id, "tpl_kf_v2_0");
    EXPECT_EQ(m.template_.version, "2.0");
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), next);
    // What the container runs, as the finished run would have recorded it:
    // a template upgrade records the container's whole id.
    EXPECT_EQ(m.container.image, next);
    EXPECT_EQ(m.container.id, docker_inspect(d.container, "{{.Id}}"));
    EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".json")));
}

TEST(KeyFilesEngine, AHealthyTemplateUpgradeReplacesImageLabelsAndManifest) {
    Deployment d;
    d.start();
    const std::string next = d.litter.image("kfnext");
    ASSERT_TRUE(docker_cmd({"tag", d.image, next}).success());
    d.serve("2.0", next, R"([{"name":"App","container_path":"/etc/app/app.conf","template":"v2 {{deploy.PORT}}"}])");

    ASSERT_EQ(d.update({"5", "y", "y"}), 0) << d.out;
    for (const auto* line : {"Current template: tpl_kf", "Latest template:  tpl_kf_v2_0", "Latest version:   2.0",
                             "  • Regenerate 1 key file(s) with latest configuration", "⚠ Image will be updated:",
                             "This deployment has data volumes.", "(backup)", "→ Regenerating key files...",
                             "→ Creating container with upgraded configuration...", "✓ Container is running!",
                             "→ Cleaning up volume backups...", "✓ Upgrade completed successfully!"})
        EXPECT_THAT(d.out, HasSubstr(line));
    EXPECT_EQ(docker_inspect(d.container, "{{.Config.Image}}"), next);
    auto labels = json::parse(docker_inspect(d.container, "{{json .Config.Labels}}"));
    EXPECT_EQ(labels["kl_template_id"], "tpl_kf_v2_0");
    EXPECT_EQ(labels["kl_template_version"], "2.0");
    EXPECT_EQ(labels["rule"], "Host(`a`)&&x=y");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "v2 8080");
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/data/f"}).out, "kept\n");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_FALSE(docker_cmd({"volume", "inspect", d.volume + "_upgrade_backup"}).success());
    auto m = kl::manifest::load_manifest(d.home.path(), d.uid);
    EXPECT_EQ(m.template_.id, "tpl_kf_v2_0");
    EXPECT_EQ(m.template_.version, "2.0");
    EXPECT_EQ(m.instance.updated_at, "2024-04-30T09:00:00+00:00");
    EXPECT_EQ(kl::test::file_mode(d.home / "manifests" / d.uid / "manifest.yaml"), 0600u);

    // Run again: nothing to do.
    ASSERT_EQ(d.update({"5"}), 0) << d.out;
    EXPECT_THAT(d.out, HasSubstr("✓ Already on latest version!"));
}

// A key-file change whose new container does not hold (its command ends at
// once outside the container that first ran it) puts the
// previous container back with its key files as it mounted them: the ones
// written anew removed, the ones written over as they were (an operator's
// edit), and the update ends in an error.
TEST(KeyFilesEngine, AKeyFileChangeWhoseContainerDoesNotHoldIsRolledBackWithItsFiles) {
    // The command holds only in the container that first ran it (the one
    // whose host name its volume records): the recreation carries command
    // and volume, yet is another container, and ends as the image does.
    const std::vector<std::string> idle = {
        "sh", "-c",
        "h=$(hostname); [ -e /data/owner ] || echo \"$h\" > /data/owner; "
        "[ \"$(cat /data/owner)\" = \"$h\" ] || { echo no-config >&2; exit 1; }; "
        "trap 'exit 0' TERM; sleep 3600 & wait"};
    {
        SCOPED_TRACE("Add key-file");
        Deployment d;
        d.image = d.failing_image();
        d.start({}, idle);
        const std::string id = docker_inspect(d.container, "{{.Id}}");
        d.serve("1.0", d.image, kTwoKeyFiles);
        EXPECT_THAT(d.failed_update({"4", "y"}),
                    HasSubstr("Failed to create container: the new container failed its health check"));
        EXPECT_THAT(d.out, HasSubstr("Container restored from backup."));
        EXPECT_THAT(d.out, HasSubstr("  no-config"));
        EXPECT_THAT(d.out, Not(HasSubstr("Key-files generated and mounted!")));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_TRUE(kl::update::list_key_files(d.keys()).empty());
        EXPECT_THAT(d.mounts(), Not(HasSubstr("/etc/app/")));
        EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
        EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".json")));
    }
    {
        SCOPED_TRACE("Regenerate from template");
        Deployment d;
        d.image = d.failing_image();
        fs::create_directories(d.keys());
        write_text(d.keys() / "app.conf", "operator edit");
        const std::string sidecar = R"({"container_path":"/etc/app/app.conf"})";
        write_text(d.keys() / "app.conf.meta.json", sidecar);
        d.start({"-v", (d.keys() / "app.conf").string() + ":/etc/app/app.conf:ro"}, idle);
        const std::string id = docker_inspect(d.container, "{{.Id}}");
        d.serve("1.0", d.image, kTwoKeyFiles);
        EXPECT_THAT(d.failed_update({"4", "3", "y"}),
                    HasSubstr("Failed to create container: the new container failed its health check"));
        EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
        EXPECT_EQ(kl::read_file(d.keys() / "app.conf"), "operator edit");
        EXPECT_EQ(kl::read_file(d.keys() / "app.conf.meta.json"), sidecar);
        EXPECT_FALSE(fs::exists(d.keys() / "myapp.conf"));
        EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "operator edit");
        EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".key-files")));
    }
}

// A template upgrade whose container fails its health check is rolled back
// with the key files as the previous container had them: the operator's
// edit back in place and mounted, the file the new version brought gone.
TEST(KeyFilesEngine, AFailedTemplateUpgradePutsTheOperatorsEditBackMounted) {
    Deployment d;
    d.start();
    d.serve("1.0", d.image, R"([{"name":"App","container_path":"/etc/app/app.conf","template":"v1"}])");
    ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
    // The operator's edit, and the container restarted on it.
    write_text(d.keys() / "app.conf", "operator edit");
    const std::string sidecar = kl::read_file(d.keys() / "app.conf.meta.json");
    ASSERT_TRUE(docker_cmd({"restart", d.container}).success());
    const std::string id = docker_inspect(d.container, "{{.Id}}");

    d.serve("2.0", d.failing_image(), R"([
  {"name":"App","container_path":"/etc/app/app.conf","template":"v2"},
  {"name":"Extra","container_path":"/etc/app/extra.conf","template":"extra"}])");
    EXPECT_EQ(d.update({"5", "n", "y"}), 1) << d.out;
    EXPECT_THAT(d.out, HasSubstr("→ Regenerating key files..."));
    EXPECT_THAT(d.out, HasSubstr("✓ Rollback completed. Container restored to previous version."));
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}} {{.State.Running}}"), id + " true");
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf"), "operator edit");
    EXPECT_EQ(kl::read_file(d.keys() / "app.conf.meta.json"), sidecar);
    EXPECT_FALSE(fs::exists(d.keys() / "extra.conf"));
    EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "operator edit");
    EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".json")));
    EXPECT_FALSE(fs::exists(d.home / "set_aside" / (d.container + ".key-files")));
    EXPECT_EQ(kl::manifest::load_manifest(d.home.path(), d.uid).template_.id, "tpl_kf");
}

TEST(KeyFilesEngine, AnUnhealthyTemplateUpgradeRollsBackAndKeepsTheBackups) {
    Deployment d;
    d.start();
    const std::string old_id = docker_inspect(d.container, "{{.Id}}");
    const std::string before = d.manifest();
    // The new image's command ends at once: the container exits.
    const std::string broken = d.litter.image("kfbroken");
    const std::string seed = d.litter.container("kfseed2");
    ASSERT_TRUE(docker_cmd({"create", "--name", seed, kl::test::test_image()}).success());
    ASSERT_TRUE(docker_cmd({"commit", "--change", "CMD [\"sh\", \"-c\", \"echo broken-start; exit 3\"]", seed, broken})
                    .success());
    d.serve("2.0", broken, "[]");

    EXPECT_EQ(d.update({"5", "y", "y"}), 1) << d.out;
    for (const auto* line : {"! Container health check failed: exited", "Recent container logs:", "broken-start",
                             "→ Rolling back to previous version...", "✓ Rollback completed.",
                             "The upgrade failed.", "The volume backups are kept: "})
        EXPECT_THAT(d.out, HasSubstr(line));
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
    EXPECT_EQ(docker_inspect(d.container, "{{.State.Status}}"), "running");
    EXPECT_EQ(docker_inspect(d.container, "{{index .Config.Labels \"kl_template_version\"}}"), "1.0");
    EXPECT_FALSE(docker_cmd({"inspect", d.container + "_backup"}).success());
    EXPECT_EQ(d.manifest(), before);
    // The copy of the data is still there.
    EXPECT_EQ(kl::test::read_from_volume(d.volume + "_upgrade_backup", "f"), "kept\n");

    // With that copy left, a second attempt stops before touching anything.
    try {
        d.update({"5", "y", "y"});
        FAIL() << "an upgrade wrote over a kept backup";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr(d.volume + "_upgrade_backup' already exists"));
    }
    EXPECT_EQ(docker_inspect(d.container, "{{.Id}}"), old_id);
}

}  // namespace

// A recreation's lines come in the order of its steps: the container is
// stopped and kept aside, the network looked at, then the new container's
// arguments assembled (a mount given way to a key file, the new image named)
// and only then is it created. On both back-ends.
TEST(KeyFilesEngine, ARecreationsLinesComeInTheOrderOfItsSteps) {
    struct Case {
        std::string name;
        bool new_image;
        std::vector<std::string> answers;
        std::vector<std::string> lines;  // in this order
    };
    const std::vector<Case> cases = {
        {"add key-file", false, {"4", "y"},
         {"→ Generating key-files...", "→ Stopping container...", "→ Creating backup...",
          "  → Replacing existing mount: /etc/app/app.conf", "→ Creating container with key-files..."}},
        {"template upgrade", true, {"5", "y", "y"},
         {"→ Regenerating key files...", "→ Stopping container...", "→ Creating backup...",
          "  → Replacing existing mount: /etc/app/app.conf", "→ Image updated: ",
          "→ Creating container with upgraded configuration..."}},
    };
    for (const std::optional<std::string>& back_end : {std::optional<std::string>(), std::optional<std::string>("docker")}) {
        kl::test::ScopedEnv bin{"KESTROLANE_DOCKER_BIN", back_end};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (back_end ? " (command line)" : " (Engine API)"));
            Deployment d;
            const std::string old_conf = (d.assets / "old-app.conf").string();
            write_text(old_conf, "old");
            d.start({"-v", old_conf + ":/etc/app/app.conf:ro"});
            std::string image = d.image;
            if (c.new_image) {
                image = d.litter.image("kfnext");
                ASSERT_TRUE(docker_cmd({"tag", d.image, image}).success());
            }
            d.serve(c.new_image ? "2.0" : "1.0", image,
                    R"([{"name":"App","container_path":"/etc/app/app.conf","template":"port={{deploy.PORT}}"}])");
            ASSERT_EQ(d.update(c.answers), 0) << d.out;
            std::size_t at = 0;
            for (const auto& line : c.lines) {
                const auto found = d.out.find(line, at);
                ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order in:\n" << d.out;
                at = found + line.size();
            }
        }
    }
}

// A mount whose mount point is a key file's path followed by ":" and more
// (one that `--mount` can make) gives way to the key file as the mount at
// that very path does; one whose mount point merely begins with that path
// stays. On both back-ends.
TEST(KeyFilesEngine, AMountAtTheKeyFilesPathFollowedByAColonGivesWayToIt) {
    for (const std::optional<std::string>& back_end : {std::optional<std::string>(), std::optional<std::string>("docker")}) {
        SCOPED_TRACE(back_end ? "command line" : "Engine API");
        kl::test::ScopedEnv bin{"KESTROLANE_DOCKER_BIN", back_end};
        Deployment d;
        const std::string old_conf = (d.assets / "old-app.conf").string();
        write_text(old_conf, "old");
        const std::string conf_dir = (d.assets / "conf.d").string();
        fs::create_directories(conf_dir);
        d.start({"--mount", "type=bind,src=" + old_conf + ",dst=/etc/app/app.conf:x", "--mount",
                 "type=bind,src=" + conf_dir + ",dst=/etc/app/app.conf.d"});
        d.serve("1.0", d.image, R"([{"name":"App","container_path":"/etc/app/app.conf","template":"port={{deploy.PORT}}"}])");
        ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
        EXPECT_THAT(d.out, HasSubstr("  → Replacing existing mount: /etc/app/app.conf:x\n"));
        EXPECT_THAT(d.out, Not(HasSubstr("Replacing existing mount: /etc/app/app.conf.d")));
        const std::string mounts = d.mounts();
        EXPECT_THAT(mounts, Not(HasSubstr(old_conf)));
        EXPECT_THAT(mounts, HasSubstr(conf_dir + ">/etc/app/app.conf.d:true"));
        EXPECT_THAT(mounts, HasSubstr((d.keys() / "app.conf").string() + ">/etc/app/app.conf:false"));
        EXPECT_EQ(docker_cmd({"exec", d.container, "cat", "/etc/app/app.conf"}).out, "port=8080");
    }
}

// The container set aside is stopped as `docker stop` stops it: Docker waits
// the container's own stop time-out before it kills it, so a service that
// takes longer than Docker's default 10 s to shut down cleanly is not cut
// short. On both back-ends.
TEST(KeyFilesEngine, TheContainerSetAsideIsGivenItsOwnStopTimeOut) {
    for (const std::optional<std::string>& back_end : {std::optional<std::string>(), std::optional<std::string>("docker")}) {
        SCOPED_TRACE(back_end ? "command line" : "Engine API");
        kl::test::ScopedEnv bin{"KESTROLANE_DOCKER_BIN", back_end};
        Deployment d;
        d.start({"--stop-timeout", "40"},
                {"sh", "-c", "trap 'sleep 13; echo clean > /data/shutdown; exit 0' TERM; sleep 3600 & wait"});
        d.serve("1.0", d.image, R"([{"name":"App","container_path":"/etc/app/app.conf","template":"x"}])");
        ASSERT_EQ(d.update({"4", "y"}), 0) << d.out;
        EXPECT_EQ(kl::test::read_from_volume(d.volume, "shutdown"), "clean\n")
            << "the previous container was killed before its own stop time-out";
    }
}
