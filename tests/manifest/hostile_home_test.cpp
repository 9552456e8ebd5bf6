// The built binary against a home a hostile tester prepared: documents
// nested far too deep, files that never end or are too large, links leading
// out of the home, concurrent deletes and lock takers, a closed stdout, and
// an engine that accepts connections but never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/error.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest_test_support.hpp"
#include "support/child.hpp"
#include "support/growth.hpp"
#include "support/private_mounts.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct HostileHome {
    kl::test::TempDir dir;
    fs::path path() const { return dir.path(); }
    fs::path instance(const std::string& id) const { return dir.path() / "manifests" / id; }
    kl::ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
        env["KESTROLANE_HOME"] = dir.path().string();
        if (!env.count("DOCKER_HOST")) env["DOCKER_HOST"] = kl::test::docker_host();
        return kl::test::run_kestrolane(args, env);
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nested(std::size_t levels) {
    return "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

// A document nested 100,000 levels took the reading commands ~19 s; the
// parse now stops where the nesting gets absurd, so a document ten times
// deeper costs no more than one past the ceiling already (reading the whole
// depth would take at least ten times as long, the old parser a hundred).
TEST(HostileHome, DeepDocumentsFailAtOnce) {
    HostileHome home;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"config", "status"}, {"check"}, {"list"}, {"manifests", "list"}, {"manifests", "show", "deep"}}) {
        SCOPED_TRACE(args[0]);
        const double ratio = kl::test::growth_ratio(
            [&](std::size_t levels) {
                kl::test::write_text(home.path() / "config.yaml", nested(levels));
                kl::test::write_text(home.instance("deep") / "manifest.yaml", nested(levels));
                kl::ProcessResult r;
                const auto spent = kl::test::time_of([&] { r = home.run(args); });
                EXPECT_FALSE(r.timed_out);
                if (args.back() == "deep") {
                    EXPECT_EQ(r.exit_code, 1);
                    EXPECT_NE(r.err.find("Failed to parse manifest"), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find("recursion limit exceeded"), std::string::npos) << r.err;
                }
                return spent;
            },
            10'000, 100'000, 2);
        EXPECT_LT(ratio, 5.0);
    }
}

// A FIFO blocked the reading commands forever, /dev/zero read until memory
// ran out; a huge file took gigabytes. Only regular files under a cap are
// read, and the error names the file and why.
TEST(HostileHome, ConfigThatIsNoBoundedRegularFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string cause;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"large",
         [](const fs::path& p) { kl::test::write_text(p, "api_url: https://x\napi_key: k\n" + std::string(300 * 1024, '#')); },
         "larger than the 256 KiB allowed for this file"},
    };
    for (const auto& c : cases) {
        HostileHome home;
        fs::path config = home.path() / "config.yaml";
        c.make(config);
        auto start = Clock::now();
        auto r = home.run({"config", "status"});
        EXPECT_LT(seconds_since(start), 5.0) << c.what;
        EXPECT_NE((r.out + r.err).find(config.string()), std::string::npos) << c.what << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.cause), std::string::npos) << c.what << r.out << r.err;
        auto check = home.run({"check"});
        EXPECT_TRUE(check.success()) << c.what << check.err;
        EXPECT_NE(check.out.find("Configuration: Not found"), std::string::npos) << check.out;
    }
}

// The manifest read errors of `manifests show`: links out of the home,
// files that are not regular or too large, and text that is not UTF-8.
TEST(HostileHome, ManifestsThatAreNotTheHomesOwnRegularFiles) {
    kl::test::TempDir outside;
    kl::test::write_manifest_file(outside.path(), {.id = "foreign", .name = "foreign"});
    fs::path foreign_dir = outside.path() / "manifests" / "foreign";
    struct Case {
        std::string id;
        std::function<void(const HostileHome&)> make;
        std::string cause;
    };
    const Case cases[] = {
        {"linkdir", [&](const HostileHome& h) { fs::create_symlink(foreign_dir, h.instance("linkdir")); },
         "is a symbolic link"},
        {"linkfile",
         [&](const HostileHome& h) {
             fs::create_directories(h.instance("linkfile"));
             fs::create_symlink(foreign_dir / "manifest.yaml", h.instance("linkfile") / "manifest.yaml");
         },
         "is a symbolic link"},
        {"binary",
         [](const HostileHome& h) { kl::test::write_text(h.instance("binary") / "manifest.yaml", "schema_version: '\xff\xfe'\n"); },
         "stream did not contain valid UTF-8"},
        {"huge",
         [](const HostileHome& h) {
             kl::test::write_text(h.instance("huge") / "manifest.yaml",
                                  kl::test::manifest_text({.id = "huge"}) + std::string(5 * 1024 * 1024, '#'));
         },
         "larger than the 4 MiB allowed for this file"},
    };
    for (const auto& c : cases) {
        HostileHome home;
        fs::create_directories(home.path() / "manifests");
        c.make(home);
        auto show = home.run({"manifests", "show", c.id});
        EXPECT_EQ(show.exit_code, 1) << c.id;
        EXPECT_NE(show.err.find("Failed to read manifest file"), std::string::npos) << c.id << show.err;
        EXPECT_NE(show.err.find(c.cause), std::string::npos) << c.id << show.err;
        // The listings never show the foreign record, under any id.
        auto list = home.run({"manifests", "list"});
        EXPECT_EQ(list.out.find("foreign"), std::string::npos) << c.id << list.out;
        EXPECT_EQ(list.out.find(c.id + " -"), std::string::npos) << c.id << list.out;
    }
}

// An instance's deploy record is read as its manifest is: a deploy.json
// that is a link to another home's record is refused, naming it, where the
// program's own record in a home reached through a link is read.
TEST(HostileHome, ADeployRecordIsNeverReadThroughALink) {
    kl::test::TempDir outside;
    const fs::path foreign = outside.path() / "deploy.json";
    kl::test::write_text(foreign, kl::test::fixture("deploy_new_planning.json"));
    const fs::path real = outside.path() / "real-home";
    fs::create_directories(real / "manifests" / "web");
    fs::copy_file(foreign, real / "manifests" / "web" / "deploy.json");

    HostileHome home;
    fs::create_directories(home.instance("web"));
    fs::create_symlink(foreign, home.instance("web") / "deploy.json");
    const auto linked = home.run({"env", "show", "web"});
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_NE(linked.err.find((home.instance("web") / "deploy.json").string() + " is a symbolic link"),
              std::string::npos)
        << linked.err;

    fs::create_symlink(real, home.path() / "linked-home");
    const auto own = kl::test::run_kestrolane(
        {"env", "show", "web"},
        {{"KESTROLANE_HOME", (home.path() / "linked-home").string()}, {"DOCKER_HOST", kl::test::docker_host()}});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(own.err.find("deploy-record"), std::string::npos) << own.err;
}

// `manifests delete` followed a `.lock` link and created its target outside
// the home.
TEST(HostileHome, DeleteRefusesALinkedLockFile) {
    HostileHome home;
    kl::test::TempDir outside;
    kl::test::write_manifest_file(home.path(), {.id = "web"});
    fs::create_symlink(outside.path() / "planted", home.instance("web") / ".lock");
    auto r = home.run({"manifests", "delete", "web", "--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside.path() / "planted")));
    EXPECT_TRUE(fs::exists(home.instance("web") / "manifest.yaml"));
}

// What stands in an instance's place is looked at through a link: a link
// that leads nowhere is no manifest; one that leads somewhere goes itself,
// and what it leads to stays.
TEST(HostileHome, DeleteLooksThroughALinkAndRemovesOnlyTheLink) {
    struct Case {
        const char* name;
        const char* target;  // created beside the home; null: the link leads nowhere
        bool directory;
        int exit_code;
        const char* out;
        const char* err;
        bool link_stays;
    };
    const Case cases[] = {
        {"to-dir", "dir", true, 0, "\u2713 Manifest 'to-dir' deleted.\n", "", false},
        {"to-file", "file", false, 0, "\u2713 Manifest 'to-file' deleted.\n", "", false},
        {"dangling", nullptr, false, 1, "", "Error: Manifest not found: dangling\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileHome home;
        kl::test::TempDir outside;
        fs::create_directories(home.path() / "manifests");
        const fs::path target = outside.path() / (c.target ? c.target : "gone");
        if (c.target && c.directory)
            kl::test::write_text(target / "manifest.yaml", kl::test::manifest_text({.id = "kept"}));
        if (c.target && !c.directory) kl::test::write_text(target, "kept\n");
        fs::create_symlink(target, home.instance(c.name));
        auto r = home.run({"manifests", "delete", c.name, "--force"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(home.instance(c.name))), c.link_stays);
        if (c.target) {
            EXPECT_TRUE(fs::exists(c.directory ? target / "manifest.yaml" : target));
        }
    }
}

// An instance directory that cannot be removed: the system's text is the
// whole error, and the directory stays where it was.
TEST(HostileHome, DeleteThatCannotRemoveFailsWithTheSystemsText) {
    HostileHome home;
    fs::create_directories(home.instance("web"));
    // A mount point cannot be renamed or removed, even by root.
    auto r = kl::test::run_kestrolane_with_tmpfs({"manifests", "delete", "web", "--force"},
                                                 {{"KESTROLANE_HOME", home.path().string()}},
                                                 {home.instance("web").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Device or resource busy\n");
    EXPECT_TRUE(fs::is_directory(home.instance("web")));
}

// Two deletes of one instance: one deletes, the other finds nothing or the
// lock; never a raw system error, never both.
TEST(HostileHome, ConcurrentDeletesOfOneInstance) {
    HostileHome home;
    for (int round = 0; round < 40; ++round) {
        kl::test::write_manifest_file(home.path(), {.id = "web"});
        kl::ProcessResult a, b;
        std::thread other([&] { b = home.run({"manifests", "delete", "web", "--force"}); });
        a = home.run({"manifests", "delete", "web", "--force"});
        other.join();
        int deleted = 0;
        for (const auto* r : {&a, &b}) {
            if (r->exit_code == 0) {
                ++deleted;
                EXPECT_EQ(r->out, "\u2713 Manifest 'web' deleted.\n");
                continue;
            }
            bool expected = r->err == "Error: Manifest not found: web\n" ||
                            r->err.find("outro deploy de `web` está em andamento") != std::string::npos;
            EXPECT_TRUE(expected) << "round " << round << ": " << r->err;
        }
        EXPECT_EQ(deleted, 1) << "round " << round;
        EXPECT_FALSE(fs::exists(home.instance("web")));
    }
    // Nothing was left aside.
    EXPECT_TRUE(fs::is_empty(home.path() / "manifests"));
}

// A process that takes the deploy lock while a delete runs keeps what it
// writes under the lock: the delete removes only the directory it held.
TEST(HostileHome, LockTakenDuringADeleteKeepsItsFiles) {
    HostileHome home;
    int lost = 0, taken = 0;
    for (int round = 0; round < 40; ++round) {
        kl::test::write_manifest_file(home.path(), {.id = "web"});
        std::atomic<bool> done{false};
        std::thread deleter([&] {
            home.run({"manifests", "delete", "web", "--force"});
            done = true;
        });
        while (!done) {
            try {
                auto lock = kl::manifest::DeployLock::acquire(home.path(), "web");
                fs::path mine = home.instance("web") / "mine";
                kl::test::write_text(mine, "x");
                ++taken;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!fs::exists(mine)) ++lost;
                fs::remove(mine);
            } catch (const kl::Error&) {
                // Held by the delete: try again.
            }
        }
        deleter.join();
        fs::remove_all(home.instance("web"));
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(lost, 0);
}

// `kestrolane list | true` ended with an internal fault, other commands
// with other statuses and texts: one rule for all.
TEST(HostileHome, ClosedStdoutIsOneRuleForEveryCommand) {
    HostileHome home;
    kl::test::write_text(home.path() / "config.yaml", "api_url: https://x\napi_key: k\n");
    kl::test::ScopedEnv env("KESTROLANE_HOME", home.path().string());
    kl::test::ScopedEnv colour("NO_COLOR", "1");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"check"}, {"config", "status"}, {"list", "-o", "json"}, {"-o", "json", "config", "status"}}) {
        std::vector<std::string> argv{"kestrolane"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kl::test::exec_in_child(kl::test::kestrolane_binary(), argv, kl::test::Stdout::broken_pipe);
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
        EXPECT_EQ(r.err, "Error: standard output was closed before everything was written\n") << args[0];
    }
}

// An envelope that cannot be written: the status report, the deployment list,
// the actions list and replace end with the write's own error, the error
// envelopes of undeploy, update and upgrade with "failed to print error
// envelope: " before it, validate's with its own words over it, the other
// envelopes, compact or indented, with "failed to print envelope: ".
TEST(HostileHome, AnUnwritableEnvelopeEndsWithTheWriteErrorOrItsContext) {
    HostileHome home;
    kl::test::write_text(home.path() / "config.yaml", "api_url: https://x\napi_key: k\n");
    kl::test::ScopedEnv env("KESTROLANE_HOME", home.path().string());
    kl::test::ScopedEnv colour("NO_COLOR", "1");
    kl::test::ScopedEnv engine("DOCKER_HOST", "unix://" + (home.path() / "no-engine.sock").string());
    const std::string full = "No space left on device (os error 28)";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"list", "-o", "json"}, "Error: " + full + "\n"},
        {{"list", "-o", "yaml"}, "Error: " + full + "\n"},
        {{"status", "-o", "json"}, "Error: " + full + "\n"},  // the E1000 envelope
        {{"actions", "list", "--target", "web", "--source", "local", "-o", "json"}, "Error: " + full + "\n"},
        {{"replace", "revert", "--instance-uid", "nada", "-o", "json"}, "Error: " + full + "\n"},  // sem_retido
        {{"config", "status", "-o", "json"}, "Error: failed to print envelope: " + full + "\n"},
        {{"undeploy", "--instance-uid", "../web", "-o", "json"}, "Error: failed to print error envelope: " + full + "\n"},
        {{"update", "nada", "-o", "json"}, "Error: failed to print error envelope: " + full + "\n"},
        {{"upgrade", "nada", "-o", "json"}, "Error: failed to print error envelope: " + full + "\n"},
        {{"upgrade", "nada", "-o", "yaml"}, "Error: failed to print error envelope: " + full + "\n"},
        // Envelopes written indented: validate's own words over the write's.
        {{"validate", "--species", "nada", "--templates-dir", home.path().string(), "-o", "json"},
         "Error: failed to serialize error envelope as JSON\n\nCaused by:\n    " + full + "\n"},
        {{"templates", "list", "--templates-dir", home.path().string(), "--json"},
         "Error: failed to print envelope: " + full + "\n"},
    };
    for (const auto& [args, err] : cases) {
        std::vector<std::string> argv{"kestrolane"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = kl::test::exec_in_child(kl::test::kestrolane_binary(), argv, kl::test::Stdout::dev_full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
}

// An engine that accepts connections and never answers, and a docker
// executable that hangs too: `check` hung 519 s, `list` 120 s per row.
TEST(HostileHome, SilentEngineCostsOneTimeLimitPerCommand) {
    HostileHome home;
    kl::test::TempDir dir;
    fs::path sock = dir / "silent.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 64), 0);  // the kernel accepts; nobody ever reads or answers
    fs::path docker = dir / "docker";
    kl::test::write_executable(docker, "#!/bin/sh\nexec sleep 600\n");
    for (int i = 0; i < 3; ++i)
        kl::test::write_manifest_file(home.path(), {.id = "row" + std::to_string(i), .container = "c" + std::to_string(i)});
    std::map<std::string, std::string> env{{"DOCKER_HOST", "unix://" + sock.string()},
                                           {"KESTROLANE_DOCKER_BIN", docker.string()}};

    auto start = Clock::now();
    auto check = home.run({"check"}, env);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_TRUE(check.success()) << check.err;
    EXPECT_NE(check.out.find("Docker: Not available"), std::string::npos) << check.out;

    start = Clock::now();
    auto list = home.run({"-o", "json", "list"}, env);
    EXPECT_LT(seconds_since(start), 30.0);
    ASSERT_TRUE(list.success()) << list.err;
    // Not answered is "unknown", never "missing".
    EXPECT_EQ(list.out.find("missing"), std::string::npos) << list.out;
    std::size_t unknown = 0;
    for (std::size_t at = 0; (at = list.out.find("\"status\":\"unknown\"", at)) != std::string::npos; ++at) ++unknown;
    EXPECT_EQ(unknown, 3u) << list.out;
    ::close(listener);
}

}  // namespace
