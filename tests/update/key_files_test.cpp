// Key files of the interactive update without an engine: names and sidecars,
// what a template may ask for, the rendering, the template lookup against a
// local server, the two menus on scripted answers, and the health wait.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/template.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "prompt/prompt.hpp"
#include "support/fake_docker.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "update/key_files.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::FakeDocker;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using namespace kl::update;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

struct Host {
    FakeDocker docker;
    TempDir home;
    VornServer server;
    std::string out;
    kl::prompt::ScriptedPrompt prompt;
    int slept = 0;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // Turns colours off for as long as the Host lives, so that expected output can be written as
    // plain text.
    kl::test::ScopedEnv plain{"NO_COLOR", "1"};
    UpdateHost host{.docker = docker,
                    .home = home.path(),
                    .assets_root = home.path() / "assets",
                    .out = [this](std::string_view t) { out += t; },
                    .prompt = prompt,
                    .sleep = [this](std::chrono::milliseconds d) {
                        // Sleeping only counts the call and moves the fake clock forward. Code
                        // that polls until a deadline would never reach it if the clock stood
                        // still, and with a real sleep the health tests would take minutes.
                        ++slept;
                        now += d;
                    },
                    .api_client = [this] { return kl::api::ApiClient::create(server.base_url(), "k"); },
                    .monotonic = [this] { return now; }};
    // Queues the answers in the order in which the code under test will ask for them.
    void answer(const std::vector<std::string>& answers) {
        for (const auto& a : answers) prompt.add(a);
    }
    // Takes the path from the program's own helper, so the tests follow its layout: for "app" it
    // is assets/app/key-files under the temporary home. Asking for the path does not create it,
    // which lets tests check that it is absent.
    fs::path dir(const std::string& container = "app") const {
        return kl::manifest::key_files_dir(home.path() / "assets", container);
    }
};

// Mode and text are optional and their absence matters: without a mode the file is mounted
// read-only, and without a text an empty file is written.
kl::api::ApiKeyFile key_file(std::string name, std::string path, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> text = std::nullopt) {
    kl::api::ApiKeyFile k;
    k.name = std::move(name);
    k.container_path = std::move(path);
    k.mode = std::move(mode);
    k.template_ = std::move(text);
    return k;
}

TEST(KeyFileNames, TemplateIdsAndSpecies) {
    // The species is what remains once a leading "tpl_" and a trailing version part are dropped:
    // "tpl_postgres_v16_2" gives "postgres". An id lacking either part, or both, still yields a
    // species.
    const std::pair<std::string, std::string> species[] = {
        {"tpl_postgres_v16_2", "postgres"}, {"tpl_redis", "redis"}, {"mysql_v8", "mysql"}, {"plain", "plain"}};
    for (const auto& [id, want] : species) EXPECT_EQ(template_species(id), want) << id;
    // Dots of the version become underscores in the id, so "7.2.0" ends it as "_v7_2_0".
    EXPECT_EQ(template_id_for("postgres", "16.2"), "tpl_postgres_v16_2");
    EXPECT_EQ(template_id_for("redis", "7.2.0"), "tpl_redis_v7_2_0");
}

TEST(KeyFileNames, ListingLeavesOutSidecarsAndShowsUnknownPaths) {
    TempDir d;
    write_text(d / "app.cnf", "a");
    write_text(d / "app.cnf.meta.json", R"({"container_path":"/etc/app.cnf"})");
    write_text(d / "notes.txt", "n");
    // A bare ".meta.json" is left out of the listing like any sidecar, whereas "x.json" stays in:
    // the whole ".meta.json" ending decides, not ".json" alone.
    write_text(d / ".meta.json", "{}");
    write_text(d / "x.json", "{}");
    write_text(d / "broken.conf", "b");
    // A sidecar that cannot be parsed, or whose path is not a string, must not break the menus.
    // The file is still listed, with "?" in place of its path.
    write_text(d / "broken.conf.meta.json", "{not json");
    write_text(d / "number.conf", "b");
    write_text(d / "number.conf.meta.json", R"({"container_path":7})");
    // Entries are not filtered by kind, so a directory shows up in the listing too.
    fs::create_directories(d / "sub");

    // Sorted here because the listing promises no order.
    auto names = list_key_files(d.path());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("app.cnf", "broken.conf", "notes.txt", "number.conf", "sub", "x.json"));
    EXPECT_EQ(key_file_container_path(d.path(), "app.cnf"), "/etc/app.cnf");
    for (const char* unknown : {"notes.txt", "broken.conf", "number.conf"})
        EXPECT_EQ(key_file_container_path(d.path(), unknown), "?") << unknown;
    // Listing a directory that does not exist is an error, while asking for its mounts further
    // down gives an empty result. Callers that list have to check for the directory first.
    EXPECT_THROW(list_key_files(d / "missing"), kl::Error);
}

// What a recreation mounts: every file whose sidecar names its place, a
// key file that is JSON itself included (the template may name one); the
// sidecars never. A link planted at the container's directory is refused.
TEST(KeyFileNames, MountsAreTheFilesWithASidecarJsonOnesIncluded) {
    TempDir assets;
    const fs::path dir = kl::manifest::key_files_dir(assets.path(), "app");
    write_text(dir / "app.cnf", "a");
    write_text(dir / "app.cnf.meta.json", R"({"container_path":"/etc/app.cnf"})");
    write_text(dir / "settings.json", "{}");
    write_text(dir / "settings.json.meta.json", R"({"container_path":"/etc/app/settings.json"})");
    write_text(dir / "notes.txt", "n");
    // notes.txt has no sidecar, so nothing says where it belongs in the container and it is left
    // out of the mounts.
    auto mounts = key_file_mounts(assets.path(), "app");
    std::sort(mounts.begin(), mounts.end());
    EXPECT_THAT(mounts, ElementsAre(std::pair{dir / "app.cnf", std::string("/etc/app.cnf")},
                                    std::pair{dir / "settings.json", std::string("/etc/app/settings.json")}));
    // A container without a key-files directory simply has nothing to mount.
    EXPECT_TRUE(key_file_mounts(assets.path(), "gone").empty());

    // The linked directory holds a complete pair of file and sidecar. If the link were followed, a
    // mount for /etc/x.conf would come back, so the refusal cannot be mistaken for an empty
    // directory.
    TempDir elsewhere;
    write_text(elsewhere / "key-files/x.conf", "x");
    write_text(elsewhere / "key-files/x.conf.meta.json", R"({"container_path":"/etc/x.conf"})");
    fs::create_directory_symlink(elsewhere.path(), assets / "linked");
    try {
        key_file_mounts(assets.path(), "linked");
        FAIL() << "a planted link was followed";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr((assets / "linked").string() + " is a symbolic link"));
    }
}

TEST(KeyFileNames, WhatATemplateMayAskFor) {
    // One key file as a template might declare it, with the host file name it should get. An empty
    // name stands for a refusal, since an accepted file has a name.
    struct Case {
        kl::api::ApiKeyFile key_file;
        std::string file;  // empty: refused
    };
    // The host name is the last component of the container path: "/etc/app/app.conf" gives
    // "app.conf". The path "/" has no such component, so the key file's own name is used and has
    // to pass as a plain file name itself. The ".." rule looks at whole segments, which is why
    // "/etc/..a/app.conf" is accepted.
    const Case cases[] = {
        {key_file("App", "/etc/app/app.conf"), "app.conf"},
        {key_file("App", "/etc/app/app.conf", "rw"), "app.conf"},
        {key_file("fallback.conf", "/"), "fallback.conf"},
        {key_file("App", "etc/app.conf"), ""},               // relative
        {key_file("App", "/etc/../root/.ssh/x"), ""},       // a ".." segment
        {key_file("App", "/etc/a.conf:rw"), ""},            // mount options smuggled in
        {key_file("App", "/etc/app.conf", "rwx"), ""},      // an unknown mode
        {key_file("../escape", "/"), ""},                   // the fallback name is a path
        {key_file("App", "/etc/.hidden"), ""},              // not a plain component
        {key_file("App", "/etc/..a/app.conf"), "app.conf"},  // a segment that only starts with ".."
        {key_file("App", "/etc/\xff.conf"), ""},             // not UTF-8 text
    };
    for (const auto& c : cases) {
        if (c.file.empty()) {
            try {
                key_file_host_name(c.key_file);
                ADD_FAILURE() << "accepted " << c.key_file.container_path;
            } catch (const kl::Error& e) {
                // The message must name the key file, as a template may declare several and the
                // operator has to know which one was refused.
                EXPECT_THAT(e.message(), HasSubstr("key file '" + c.key_file.name + "'"));
            }
        } else {
            EXPECT_EQ(key_file_host_name(c.key_file), c.file) << c.key_file.container_path;
        }
    }
}

TEST(KeyFileSidecar, SortedTwoSpaceJsonWithoutLineBreakAndUtcFractions) {
    // Keys come out in alphabetical order, and "name" is left out altogether when there is none,
    // not written as null.
    EXPECT_EQ(sidecar_text("ab", "/etc/x", "2024-01-02T03:04:05+00:00", std::nullopt),
              "{\n  \"checksum\": \"ab\",\n  \"container_path\": \"/etc/x\",\n  \"generated_at\": "
              "\"2024-01-02T03:04:05+00:00\"\n}");
    // With a name the key sorts last, so the text ends with it and the closing brace, with no line
    // break after that.
    EXPECT_THAT(sidecar_text("ab", "/etc/x", "t", std::string("X")), testing::EndsWith("\"name\": \"X\"\n}"));

    using namespace std::chrono;
    const kl::time::Timestamp base{seconds(1704164645)};  // 2024-01-02T03:04:05Z
    // The fraction is written with no digits, three, six or nine, whichever is the shortest that
    // loses nothing: 120 ms becomes ".120" and 123456 µs becomes ".123456". The zone is spelled
    // "+00:00", not "Z".
    const std::pair<kl::time::Timestamp, std::string> stamps[] = {
        {base, "2024-01-02T03:04:05+00:00"},
        {base + milliseconds(120), "2024-01-02T03:04:05.120+00:00"},
        {base + microseconds(123456), "2024-01-02T03:04:05.123456+00:00"},
        {base + duration_cast<kl::time::Timestamp::duration>(nanoseconds(123456789)),
         "2024-01-02T03:04:05.123456789+00:00"},
    };
    for (const auto& [t, want] : stamps) EXPECT_EQ(generated_at_text(t), want);
}

// A template carrying key files and nothing else, which is all that the generation needs.
kl::api::ApiTemplate template_with(std::vector<kl::api::ApiKeyFile> key_files) {
    kl::api::ApiTemplate t;
    t.key_files = std::move(key_files);
    return t;
}

// A deployment without a manifest entry. The environment holds "NAME=value" strings, the form in
// which a container's configuration lists it.
UpdateState state_of(std::string name, std::vector<std::string> env) {
    UpdateState st;
    st.config.name = std::move(name);
    st.config.env = std::move(env);
    return st;
}

TEST(KeyFileGeneration, RendersFromTheContainerEnvironmentOnly) {
    Host h;
    // Set in the test's own process, so a renderer that looked at the host's environment would put
    // this value into the file. The expected text has empty brackets there.
    kl::test::ScopedEnv host_secret("KL_KEYFILE_HOST_SECRET", "do-not-copy");
    // Covers each source a placeholder may name. Only `deploy` is filled, from the container's
    // environment; the `env`, `inputs` and `secrets` placeholders become empty text, and a missing
    // `deploy` value falls back to its default, here "z".
    auto tmpl = template_with({key_file("Main", "/etc/app/app.conf", std::nullopt,
                                        "port={{deploy.PORT}} eq={{deploy.EQ}} env=[{{env.KL_KEYFILE_HOST_SECRET}}] "
                                        "in=[{{inputs.x}}] sec=[{{secrets.y}}] d={{deploy.MISSING|default:'z'}}"),
                               key_file("Empty", "/etc/app/empty.conf", "rw", std::string()),
                               key_file("None", "/srv/none.conf")});
    // "EQ=a=b" must be split at the first "=", giving "a=b" for EQ. "NOEQUALS" has no value to
    // offer and must not stop the rendering.
    auto dir = generate_key_files(h.host, state_of("app", {"PORT=8080", "EQ=a=b", "NOEQUALS"}), tmpl,
                                  "Generating key-files...", true);
    EXPECT_EQ(dir, h.dir());
    EXPECT_EQ(kl::read_file(dir / "app.conf"), "port=8080 eq=a=b env=[] in=[] sec=[] d=z");
    // An empty template text and a missing one end the same way: the file exists and is empty, so
    // there is something to mount at its path.
    EXPECT_EQ(kl::read_file(dir / "empty.conf"), "");
    EXPECT_EQ(kl::read_file(dir / "none.conf"), "");

    auto meta = nlohmann::json::parse(kl::read_file(dir / "app.conf.meta.json"));
    // The checksum covers the rendered text as it stands on disk, not the template it came from.
    EXPECT_EQ(meta["checksum"], kl::sha256_hex("port=8080 eq=a=b env=[] in=[] sec=[] d=z"));
    EXPECT_EQ(meta["container_path"], "/etc/app/app.conf");
    EXPECT_EQ(meta["name"], "Main");
    EXPECT_TRUE(kl::time::parse_rfc3339(meta["generated_at"].get<std::string>()));
    EXPECT_THAT(meta["generated_at"].get<std::string>(), testing::EndsWith("+00:00"));
    // This is the well-known SHA-256 of empty input, matching the empty file.
    EXPECT_EQ(nlohmann::json::parse(kl::read_file(dir / "empty.conf.meta.json"))["checksum"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THAT(h.out, HasSubstr("→ Generating key-files...\n  app.conf → /etc/app/app.conf\n"));

    // Without `name`, and a second run replaces the content.
    generate_key_files(h.host, state_of("app", {"PORT=9"}), template_with({key_file("Main", "/etc/app.conf", {}, "{{deploy.PORT}}")}),
                       "x", false);
    // Holds just the new text: the earlier and longer content was replaced, not partly
    // overwritten.
    EXPECT_EQ(kl::read_file(dir / "app.conf"), "9");
    // The last argument of the generation decides whether the sidecar carries the key file's name.
    // It was true in the first run and false in this one.
    EXPECT_FALSE(nlohmann::json::parse(kl::read_file(dir / "app.conf.meta.json")).contains("name"));
}

TEST(KeyFileGeneration, ABadKeyFileWritesNothing) {
    Host h;
    // The good file comes first on purpose. Code that checked and wrote one file at a time would
    // have left good.conf behind before reaching the bad one, so all files have to be checked
    // before the first write.
    auto tmpl = template_with({key_file("Good", "/etc/good.conf", {}, "g"), key_file("Evil", "/etc/../../x", {}, "e")});
    try {
        generate_key_files(h.host, state_of("app", {}), tmpl, "x", false);
        FAIL() << "a key file outside its directory was accepted";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("key file 'Evil'"));
    }
    // Not even the assets root is created for a refused template.
    EXPECT_FALSE(fs::exists(h.home / "assets"));
}

// Two key files whose paths end in one name would be one host file: the
// later one's content at both paths, the earlier one's lost. The template
// is refused, naming both paths, before anything is written; so is a file
// named like another's sidecar.
TEST(KeyFileGeneration, KeyFilesSharingAHostFileAreRefusedBeforeAnythingIsWritten) {
    // Two key files that would meet in one host file, and the name of that file.
    struct Case {
        kl::api::ApiKeyFile first, second;
        std::string shared;
    };
    // Three ways to collide: equal last components, a file named like the sidecar of another
    // (app.conf has its metadata in app.conf.meta.json), and a fallback name taken from the key
    // file that equals another's last component.
    const Case cases[] = {
        {key_file("A", "/etc/a/config.yml", {}, "a"), key_file("B", "/etc/b/config.yml", {}, "b"), "config.yml"},
        {key_file("A", "/etc/app.conf", {}, "a"), key_file("B", "/srv/app.conf.meta.json", {}, "b"),
         "app.conf.meta.json"},
        {key_file("main.conf", "/", {}, "a"), key_file("B", "/etc/main.conf", {}, "b"), "main.conf"},
    };
    for (const auto& c : cases) {
        Host h;
        // An unrelated good file leads the list, so a write that ran ahead of the collision check
        // would leave a trace.
        const auto tmpl = template_with({key_file("Other", "/etc/other.conf", {}, "o"), c.first, c.second});
        // Both ways of producing key files have to refuse. They can share a Host because neither
        // may write anything.
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { generate_key_files(h.host, state_of("app", {}), tmpl, "x", false); },
                 [&] { new_key_files(h.host, state_of("app", {}), tmpl); }}) {
            try {
                attempt();
                ADD_FAILURE() << "accepted two key files in " << c.shared;
            } catch (const kl::Error& e) {
                // Both container paths belong in the message, as the shared host name alone does
                // not tell which two entries clash.
                EXPECT_THAT(e.message(), testing::AllOf(HasSubstr("'" + c.shared + "'"),
                                                        HasSubstr("'" + c.first.container_path + "'"),
                                                        HasSubstr("'" + c.second.container_path + "'")));
            }
        }
        EXPECT_FALSE(fs::exists(h.home / "assets")) << c.shared;
    }
}

// A mount at a key file's path gives way to the key file; a mount of the
// directory that holds it stays.
TEST(KeyFileGeneration, AKeyFileReplacesTheMountAtItsPath) {
    Host h;
    auto tmpl = template_with({key_file("A", "/etc/a/app.conf", {}, "first"), key_file("B", "/opt/b/b.conf", "rw", "second")});
    auto st = state_of("app", {});
    // The fourth field says whether the mount is writable: "data" and "/srv/etc" carry true and
    // come out below without ":ro". The second entry sits exactly at app.conf's path and is the
    // one to give way.
    st.mounts = {{"volume", "data", "/data", true},
                 {"bind", "/srv/old.conf", "/etc/a/app.conf", false},
                 {"bind", "/srv/etc", "/etc/a", true},
                 {"tmpfs", "", "/run", true}};
    auto dir = generate_key_files(h.host, st, tmpl, "x", false);
    EXPECT_EQ(kl::read_file(dir / "app.conf"), "first");
    EXPECT_EQ(kl::read_file(dir / "b.conf"), "second");
    std::string lines;
    auto config = key_file_launch(h.host, st, tmpl.key_files, dir, MountLine::replacing_destination, lines);
    std::vector<std::string> mounts;
    // Flattens a volume to "source:target", with ":ro" for a read-only one, so that the whole list
    // is compared at once.
    for (const auto& v : config.volumes) mounts.push_back(v.source + ":" + v.target + (v.read_only ? ":ro" : ""));
    // The surviving mounts come first, then the key files in template order. app.conf has no mode
    // and is read-only, while b.conf asked for "rw". The tmpfs entry is not among the volumes.
    EXPECT_THAT(mounts, ElementsAre("data:/data", "/srv/etc:/etc/a", (dir / "app.conf").string() + ":/etc/a/app.conf:ro",
                                    (dir / "b.conf").string() + ":/opt/b/b.conf"));
    EXPECT_EQ(lines, "  → Replacing existing mount: /etc/a/app.conf\n");
    lines.clear();
    // The launch is built again just for its message: the enum value selects whether the replaced
    // mount is named by its destination or by its source.
    key_file_launch(h.host, st, tmpl.key_files, dir, MountLine::replacing_source, lines);
    EXPECT_EQ(lines, "  → Replacing old mount: /srv/old.conf\n");
}

// A container's directory or its key-files directory that another user
// owns is refused, naming it and its owner, whatever the program would do
// there: write the rendered files, mount them, remove them. Nothing is
// written and the mode stays as that user set it. The program's own
// directories keep working.
TEST(KeyFileGeneration, DirectoriesAnotherUserOwnsAreRefused) {
    // The file would hold a rendered password, so a write into a directory that another user
    // controls would disclose it.
    const auto tmpl = template_with({key_file("Main", "/etc/app.conf", {}, "secret={{deploy.PASS}}")});
    for (const bool foreign_keys : {false, true}) {
        Host h;
        const fs::path own = h.home / "assets" / "app";
        const fs::path foreign = foreign_keys ? h.dir() : own;
        fs::create_directories(h.dir());
        // Giving a directory to another user needs privilege, so this test has to run as root; the
        // assertion ends it here otherwise.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        // Open to all, so that plain permissions would not stop a write. The odd mode also shows
        // later whether the program changed it.
        fs::permissions(foreign, fs::perms(0777));
        const std::string named = foreign.string() + " is owned by ";
        // Writing, opening and mounting reach the directory by different functions, and each has
        // to make the ownership check.
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { generate_key_files(h.host, state_of("app", {"PASS=pw"}), tmpl, "x", false); },
                 [&] { open_key_files_dir(h.host.assets_root, "app", false); },
                 [&] { key_file_mounts(h.host.assets_root, "app"); }}) {
            try {
                attempt();
                ADD_FAILURE() << "used " << foreign;
            } catch (const kl::Error& e) {
                // The message names two users: the owner found and the one the program runs as.
                EXPECT_THAT(e.message(), testing::AllOf(HasSubstr(named), HasSubstr("(uid 65534)"),
                                                        HasSubstr("(uid " + std::to_string(::geteuid()) + ")")));
            }
        }
        EXPECT_FALSE(fs::exists(h.dir() / "app.conf"));
        EXPECT_EQ(kl::test::file_mode(foreign), 0777u);

        // Given back to this user and closed to others, the same
        // directories serve.
        ASSERT_EQ(::chown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
        fs::permissions(foreign, fs::perms(0700));
        // The same calls succeed after the owner and mode are put right, which shows that those
        // two were the reason for the refusal.
        generate_key_files(h.host, state_of("app", {"PASS=pw"}), tmpl, "x", false);
        EXPECT_EQ(kl::read_file(h.dir() / "app.conf"), "secret=pw");
        EXPECT_EQ(key_file_mounts(h.host.assets_root, "app").size(), 1u);
    }
}

// Every level from the key-files root down that another user owns, that
// others may write in, or that is a link below the root, is refused before
// anything is written or mounted, naming the path, its owner and mode and a
// command that mends it; nothing is written and the mode stays. Run as it
// stands, that command mends it, and the key files are written and listed. A
// root open to all with the sticky bit is taken as it is, and so is a root
// that is a link to a directory of this user's (where the administrator put
// the assets): what it leads to is judged as the root.
TEST(KeyFileGeneration, EveryLevelOthersControlIsRefusedNamingWhatMendsIt) {
    // Shared by all the cases below; the rendered password makes it plain what an unwanted reader
    // would gain.
    const auto tmpl = template_with({key_file("Main", "/etc/app.conf", {}, "secret={{deploy.PASS}}")});
    // `prepare` builds one faulty level inside a new Host and returns its path; `said` lists the
    // pieces of text that the refusal must contain.
    struct Case {
        const char* what;
        std::function<fs::path(Host&)> prepare;  // the level that is refused
        std::vector<std::string> said;
    };
    const auto root = [](Host& h) { return h.home / "assets"; };
    // The mode is set by chmod after creation because the mode of a newly created directory is cut
    // down by the umask. A failed assertion in here leaves only this lambda, not the test.
    const auto mode_of = [](const fs::path& p, unsigned mode) {
        fs::create_directories(p);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    const std::vector<Case> cases = {
        {"the root owned by another user",
         [&](Host& h) {
             fs::create_directories(root(h));
             // EXPECT and not ASSERT, since an ASSERT returns without a value and this lambda has
             // to return a path.
             EXPECT_EQ(::chown(root(h).c_str(), 65534, 65534), 0);
             return root(h);
         },
         {" is owned by ", "(uid 65534)", "(mode 0755)", "`chown "}},
        {"the root open to all",
         [&](Host& h) {
             mode_of(root(h), 0777);
             return root(h);
         },
         {" (owned by ", "mode 0777) may be written by other users", "`chmod go-w '"}},
        {"the root open to its group",
         [&](Host& h) {
             mode_of(root(h), 0775);
             return root(h);
         },
         {"mode 0775) may be written by other users"}},
        {"the root a link to another user's directory",
         [&](Host& h) {
             mode_of(h.home / "theirs", 0755);
             EXPECT_EQ(::chown((h.home / "theirs").c_str(), 65534, 65534), 0);
             // The link itself is allowed at the root, so what gets refused is the directory it
             // leads to. The message still has to name the path by which the root was reached.
             fs::create_directory_symlink(h.home / "theirs", root(h));
             return root(h);
         },
         {" is owned by ", "(uid 65534)", "`chown "}},
        {"the container's directory open to its group",
         [&](Host& h) {
             // The parent of the key-files directory is the container's own directory, the level
             // between the root and the files.
             mode_of(h.dir().parent_path(), 0770);
             return h.dir().parent_path();
         },
         {"mode 0770) may be written by other users"}},
        {"the key-files directory open to all, even with the sticky bit",
         [&](Host& h) {
             // The sticky bit excuses the assets root only. At this level the mode 1777 is refused
             // like any other that lets others write.
             mode_of(h.dir(), 01777);
             return h.dir();
         },
         {"mode 1777) may be written by other users"}},
        {"the key-files directory a link",
         [&](Host& h) {
             mode_of(h.dir().parent_path(), 0700);
             // The link's target is private and belongs to this user, so the link is the only
             // thing left to object to.
             mode_of(h.home / "elsewhere", 0700);
             fs::create_directory_symlink(h.home / "elsewhere", h.dir());
             return h.dir();
         },
         {" is a symbolic link (to "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        const fs::path level = c.prepare(h);
        struct stat before {};
        // lstat looks at the link itself. With stat, a link that had been replaced or changed
        // could go unnoticed behind an unchanged target.
        ASSERT_EQ(::lstat(level.c_str(), &before), 0);
        std::string message;
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { generate_key_files(h.host, state_of("app", {"PASS=pw"}), tmpl, "x", false); },
                 [&] { open_key_files_dir(h.host.assets_root, "app", false); },
                 [&] { key_file_mounts(h.host.assets_root, "app"); }}) {
            // Overwritten on each pass, so the mending command further down comes from the last
            // refusal, the one given for mounting.
            message = kl::test::error_of(attempt);
            EXPECT_THAT(message, HasSubstr(level.string()));
            for (const auto& text : c.said) EXPECT_THAT(message, HasSubstr(text));
        }
        struct stat after {};
        ASSERT_EQ(::lstat(level.c_str(), &after), 0);
        // A refusal must not repair anything by itself: type, mode and owner are compared with
        // what they were before the three attempts.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_FALSE(fs::exists(h.dir() / "app.conf"));

        // The command the refusal names, run as it stands, mends the level.
        const auto open = message.rfind("; `");
        // The command is the last text in backquotes, introduced by "; `". Those are three
        // characters, so it starts at open + 3 and is close - open - 3 long.
        const auto close = message.rfind('`');
        ASSERT_TRUE(open != std::string::npos && close > open + 3) << message;
        kl::ProcessSpec mend;
        // Run through a shell because the command is worded for one, with its path in quotes.
        mend.argv = {"sh", "-c", message.substr(open + 3, close - open - 3)};
        ASSERT_TRUE(kl::run_process(mend).success()) << mend.argv[2];
        // The retry uses the same Host, so success depends on the command alone having mended the
        // level.
        generate_key_files(h.host, state_of("app", {"PASS=pw"}), tmpl, "x", false);
        EXPECT_EQ(kl::read_file(h.dir() / "app.conf"), "secret=pw");
        EXPECT_EQ(key_file_mounts(h.host.assets_root, "app").size(), 1u);
    }

    // The accepted root open to all: with the sticky bit, users cannot remove or rename entries
    // that others own in it.
    Host h;
    fs::create_directories(h.home / "assets");
    ASSERT_EQ(::chmod((h.home / "assets").c_str(), 01777), 0);
    generate_key_files(h.host, state_of("app", {"PASS=pw"}), tmpl, "x", false);
    EXPECT_EQ(kl::read_file(h.dir() / "app.conf"), "secret=pw");
    // The accepted root also keeps its mode; the program does not tighten a directory it was
    // given.
    EXPECT_EQ(kl::test::file_mode(h.home / "assets"), 01777u);

    Host linked;
    fs::create_directories(linked.home / "disk/assets");
    ASSERT_EQ(::chmod((linked.home / "disk/assets").c_str(), 0755), 0);
    fs::create_directory_symlink(linked.home / "disk/assets", linked.home / "assets");
    generate_key_files(linked.host, state_of("app", {"PASS=pw"}), tmpl, "x", false);
    // Read through the link's target, which proves that the files landed there and that the link
    // was not replaced by a directory.
    EXPECT_EQ(kl::read_file(linked.home / "disk/assets/app/key-files/app.conf"), "secret=pw");
    EXPECT_EQ(key_file_mounts(linked.host.assets_root, "app").size(), 1u);
    EXPECT_TRUE(fs::is_symlink(linked.home / "assets"));
}

// The version serves as the template's version and as the image tag, so "2.0" describes the image
// img:2.0. `key_files` is pasted in as JSON text, and doubled braces are how fmt writes a single
// one.
std::string template_json(const std::string& version, const std::string& key_files = "[]") {
    return VornServer::envelope(
        "template", fmt::format(R"({{"kind":"Asset","version":"{}","metadata":{{"slug":"pg"}},
                                 "image":{{"base":"img","variants":[{{"tag":"{}"}}]}},"key_files":{}}})",
                                version, version, key_files));
}

TEST(KeyFileTemplateLookup, VersionListsAndFailures) {
    {
        Host h;
        // Status 300 is how the server says that several versions exist; the client must then ask
        // which one and send a second request.
        h.server.on("GET", "/api/v1/templates/pg",
                    VornServer::Reply{300, R"({"error":"m","message":"m","available_versions":["1.0","2.0"]})"});
        // Both versions have their own answer, so taking the wrong entry would show as "1.0" in
        // the result.
        h.server.on("GET", "/api/v1/templates/pg?version=2.0", VornServer::Reply{200, template_json("2.0")});
        h.server.on("GET", "/api/v1/templates/pg?version=1.0", VornServer::Reply{200, template_json("1.0")});
        // The answer is a position in the printed list and not a version: entry 2 of "1.0", "2.0"
        // is "2.0".
        h.prompt.add("2");
        auto client = h.host.api_client();
        auto t = fetch_deployment_template(h.host, client, "pg", "Fetching latest template from API...",
                                           "Select version to upgrade to", true);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->version, "2.0");
        EXPECT_THAT(h.out, HasSubstr("→ Fetching latest template from API...\n! Multiple versions available:\n"));
        EXPECT_THAT(h.prompt.asked(), ElementsAre(HasSubstr("Select [1-2]:")));
    }
    {
        Host h;  // a second list for the chosen version
        // Just the path without a query is registered, and it also answers the request for the
        // chosen version. The list therefore comes back a second time, which has to end in an
        // error and not in another question.
        h.server.on("GET", "/api/v1/templates/pg",
                    VornServer::Reply{300, R"({"error":"m","message":"m","available_versions":["1.0"]})"});
        h.prompt.add("1");
        auto client = h.host.api_client();
        try {
            fetch_deployment_template(h.host, client, "pg", "f", "Select version", false);
            FAIL() << "a second version list was accepted";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), "Could not fetch selected template version");
        }
        // The last argument was false here, which leaves out the "Multiple versions" line while
        // the question is still asked.
        EXPECT_THAT(h.out, Not(HasSubstr("Multiple versions")));
    }
    {
        Host h;  // the first request fails: printed, nothing returned
        h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{500, "boom"});
        auto client = h.host.api_client();
        // A failed first request is no exception: the reason is printed and an empty result
        // returned, whereas a failure after the choice throws, as above.
        EXPECT_FALSE(fetch_deployment_template(h.host, client, "pg", "f", "s", false));
        EXPECT_THAT(h.out, HasSubstr("✗ Could not fetch template: API error (500 Internal Server Error): boom"));
    }
}

// A manifest entry for the state: the template the deployment came from.
UpdateState managed(const std::string& template_id, const std::string& version) {
    // The instance id and `uid` agree, as for a deployment that its manifest describes. The image
    // img:1.0 is also the one that the 1.0 template names, so an upgrade to 2.0 changes it and one
    // to 1.0 does not.
    UpdateState st = state_of("app", {});
    st.entry.emplace();
    st.entry->instance.id = "kl_app";
    st.entry->template_.id = template_id;
    st.entry->template_.version = version;
    st.uid = "kl_app";
    st.config.image = "img:1.0";
    return st;
}

TEST(KeyFileAdd, EndingsBeforeAnythingChanges) {
    {
        Host h;
        auto st = managed("tpl_pg_v1_0", "1.0");
        // Set although no file exists: the flag alone ends the run. No answer is registered on the
        // server for this case.
        st.has_key_files = true;
        EXPECT_EQ(add_key_files(h.host, st), 0);
        EXPECT_THAT(h.out, HasSubstr("Key-files already exist or no manifest found."));
    }
    {
        Host h;
        h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{200, template_json("1.0")});
        auto st = managed("tpl_pg_v1_0", "1.0");
        EXPECT_EQ(add_key_files(h.host, st), 0);
        // The species comes from the manifest's template id, "tpl_pg_v1_0" giving "pg", which is
        // also what the request path is built from.
        EXPECT_THAT(h.out, HasSubstr("Template: tpl_pg_v1_0\nSpecies: pg\n"));
        EXPECT_THAT(h.out, HasSubstr("This template does not define any key-files."));
    }
    {
        Host h;
        h.server.on("GET", "/api/v1/templates/pg",
                    VornServer::Reply{200, template_json("1.0", R"([{"name":"Main","description":"the main file",
                                                                    "container_path":"/etc/app.conf"}])")});
        // Declining is a normal ending with status 0. It has to come before the directory is made
        // and before Docker is called at all.
        h.prompt.add("n");
        auto st = managed("tpl_pg_v1_0", "1.0");
        EXPECT_EQ(add_key_files(h.host, st), 0);
        EXPECT_THAT(h.out, HasSubstr("  • Main → /etc/app.conf\n    the main file\n"));
        EXPECT_THAT(h.out, HasSubstr("Cancelled."));
        EXPECT_FALSE(fs::exists(h.dir()));
        EXPECT_TRUE(h.docker.calls().empty());
    }
}

TEST(KeyFileUpgrade, NothingToDoWhenIdAndVersionAreEqual) {
    struct Case {
        std::string manifest_version;
        bool upgrade;
    };
    // Both manifests have the same template id and only the version text differs. "7.2" and
    // "7.2.0" are compared as text, so the second counts as an upgrade even though its numbers
    // mean the same.
    for (const auto& c : {Case{"7.2", false}, Case{"7.2.0", true}}) {
        Host h;
        h.server.on("GET", "/api/v1/templates/redis",
                    VornServer::Reply{200, VornServer::envelope("template", R"({"kind":"Asset","version":"7.2",
                        "metadata":{"slug":"redis"},"image":{"base":"img","variants":[{"tag":"1.0"}]}})")});
        // Queued for both cases, though the first must not use it: the check for zero questions
        // proves that the prompt was never reached.
        h.prompt.add("n");  // proceed?
        auto st = managed("tpl_redis_v7_2", c.manifest_version);
        EXPECT_EQ(upgrade_template(h.host, st), 0);
        EXPECT_THAT(h.out, HasSubstr("Latest template:  tpl_redis_v7_2\nLatest version:   7.2\n"));
        if (c.upgrade) {
            EXPECT_THAT(h.out, HasSubstr("Upgrade will:"));
            EXPECT_THAT(h.out, HasSubstr("Cancelled."));
            EXPECT_THAT(h.out, Not(HasSubstr("Image will be updated")));  // img:1.0 both
        } else {
            EXPECT_THAT(h.out, HasSubstr("✓ Already on latest version!\n  No upgrade needed.\n"));
            EXPECT_EQ(h.prompt.asked().size(), 0u);
        }
        EXPECT_TRUE(h.docker.calls().empty());
    }
    // Without a manifest entry there is no template to compare with, so the upgrade ends early
    // with a message and status 0.
    Host h;
    auto st = managed("", "");
    st.entry.reset();
    EXPECT_EQ(upgrade_template(h.host, st), 0);
    EXPECT_THAT(h.out, HasSubstr("Cannot upgrade: no manifest found for this deployment."));
}

// Judged as `upgrade` judges its replacement: five seconds for the start,
// then the deploy's rule, two samples 1.5 s apart and the health check's
// verdict where there is one, polled until its budget ends.
TEST(KeyFileHealth, TheVerdictFollowsTheUpgradesWaitAndTheDeploysReadinessRule) {
    // `sleeps` tells how far the wait got: 1 means that the look after five seconds settled it, 2
    // that the second sample was reached as well.
    struct Case {
        FakeDocker::Container container;
        bool healthy;
        std::string status;
        int sleeps;
    };
    // Without a health check a running container passes on its state alone, and with one its
    // verdict is what gets reported. The states that are not running, and a restart count above
    // zero, fail at the first look.
    const Case cases[] = {
        {{.image = "i", .status = "running"}, true, "running", 2},
        {{.image = "i", .status = "running", .health = "healthy"}, true, "healthy", 2},
        {{.image = "i", .status = "running", .health = "unhealthy"}, false, "unhealthy", 2},
        {{.image = "i", .status = "exited"}, false, "exited", 1},
        // A command that exits at once under a restart policy: Docker reads
        // it as running while it waits to restart it.
        {{.image = "i", .status = "restarting", .restart_count = 4}, false, "restarting", 1},
        // A command that ended a few seconds in, back under its policy.
        {{.image = "i", .status = "running", .restart_count = 1}, false,
         "crash-loop: restarted 1 time(s) since its start", 1},
        // 5 s, 1.5 s, then a poll every 3 s until the 60 s budget has passed.
        {{.image = "i", .status = "running", .health = "starting"}, false, "still starting", 2 + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Host h;
        h.docker.with_container("app", c.container);
        auto v = wait_for_health(h.host, "app");
        EXPECT_EQ(v.healthy, c.healthy);
        EXPECT_EQ(v.status, c.status);
        // For the container that never leaves "starting" this is 22: the two opening waits and
        // twenty polls of 3 s, which fill the 60 s budget. The fake clock makes that instant.
        EXPECT_EQ(h.slept, c.sleeps);
    }
    // Restarted within the window: the count moved while it ran.
    Host h;
    h.docker.with_container("app", {.image = "i"});
    std::vector<std::chrono::milliseconds> waits;
    // Replaces the counting sleep by one that changes the container during the second wait. The
    // first sample then reads a restart count of 0 and the second reads 1, as if Docker had
    // restarted it in between.
    h.host.sleep = [&](std::chrono::milliseconds d) {
        waits.push_back(d);
        if (waits.size() < 2) return;
        h.docker.force_remove("app");
        h.docker.with_container("app", {.image = "i", .restart_count = 1});
    };
    auto v = wait_for_health(h.host, "app");
    EXPECT_FALSE(v.healthy);
    EXPECT_EQ(v.status, "crash-loop: RestartCount 0 → 1");
    // Exactly two waits: the moved count settles the verdict at once, without any polling.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::milliseconds(1500)}));
}

// An editor that appends a line, as an operator's would.
struct Editor {
    // Declared before `env`, whose value is a path inside this directory.
    TempDir bin;
    kl::test::ScopedEnv env{"EDITOR", (bin / "edit").string()};
    Editor() {
        // The file to edit arrives as the first argument. Appending a fixed line makes an edit
        // visible and leaves the earlier content to be compared.
        write_text(bin / "edit", "#!/bin/sh\nprintf 'edited\\n' >> \"$1\"\n");
        fs::permissions(bin / "edit", fs::perms(0755));
    }
};

TEST(KeyFileMenu, ListsViewsAndEditsWithRestart) {
    Host h;
    h.docker.with_container("app");
    write_text(h.dir() / "app.cnf", "[mysqld]\n");
    write_text(h.dir() / "app.cnf.meta.json", R"({"container_path":"/etc/mysql/conf.d/app.cnf"})");
    write_text(h.dir() / "notes.txt", "n");
    auto st = state_of("app", {});
    // View the first file.
    auto names = list_key_files(h.dir());
    // The menu numbers files in listing order, which is not fixed, so the expected name is read
    // from the listing instead of assumed.
    const std::string first = names.front();
    // The first answer chooses the action, viewing, and the second the file.
    h.prompt.add("1");
    h.prompt.add("1");
    EXPECT_EQ(key_file_menu(h.host, st), 0);
    EXPECT_THAT(h.out, HasSubstr("app.cnf → /etc/mysql/conf.d/app.cnf\n"));
    EXPECT_THAT(h.out, HasSubstr("notes.txt → ?\n"));
    EXPECT_THAT(h.out, HasSubstr(fmt::format("=== {} ===\n{}\n=== END ===\n", first, kl::read_file(h.dir() / first))));

    // Edit app.cnf, then restart.
    Editor editor;
    h.out.clear();
    // Turns the position in the listing into the menu's number, which starts at 1.
    const auto app = std::find(names.begin(), names.end(), "app.cnf") - names.begin() + 1;
    h.answer({"2", std::to_string(app), "y"});
    EXPECT_EQ(key_file_menu(h.host, st), 0);
    EXPECT_EQ(kl::read_file(h.dir() / "app.cnf"), "[mysqld]\nedited\n");
    EXPECT_THAT(h.out, HasSubstr("→ Opening app.cnf in " + (editor.bin / "edit").string() + "...\n"));
    EXPECT_THAT(h.out, HasSubstr("✓ Container restarted with new configuration!"));
    // One restart in total: viewing the file earlier did not touch the container.
    EXPECT_EQ(h.docker.count("restart_container"), 1u);

    // A container that is gone: the restart fails with Docker's text.
    Host gone;
    write_text(gone.dir() / "app.cnf", "x");
    gone.answer({"2", "1", "y"});
    try {
        key_file_menu(gone.host, st);
        FAIL() << "a failed restart was reported as success";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("Failed to restart container: Error response from daemon: No such container"));
    }
}

TEST(KeyFileMenu, AnEmptyEditorFailsAndAnEmptyDirectoryShowsNothing) {
    Host h;
    write_text(h.dir() / "app.cnf", "x");
    // Set but empty is different from unset: it does not fall back to nano, it fails, and the file
    // stays as it was.
    kl::test::ScopedEnv empty("EDITOR", "");
    h.answer({"2", "1"});
    auto st = state_of("app", {});
    EXPECT_THROW(key_file_menu(h.host, st), kl::Error);
    EXPECT_EQ(kl::read_file(h.dir() / "app.cnf"), "x");

    // With no key-files directory the menu ends without a question, since none of its actions
    // would have a file to work on.
    Host none;
    EXPECT_EQ(key_file_menu(none.host, st), 0);
    EXPECT_THAT(none.out, HasSubstr("No key files found."));
}

// What the server sends and the key-files directory holds reaches the
// terminal escaped: the template's key-file names, paths and descriptions,
// its version list, a failed fetch's body, the files' names, their sidecars'
// paths and their contents.
TEST(KeyFileMenu, OutsideTextsAreShownEscaped) {
    using nlohmann::json;
    // Every sample pairs a raw text with the form in which it must be shown. Each block checks
    // that the escaped form is there and that no raw control character is left.
    for (const auto& hostile : kl::test::hostile_terminal_texts()) {
        SCOPED_TRACE(hostile.name);
        {
            Host h;
            // Built as a JSON value and then dumped, so that control characters travel as JSON
            // escapes and reach the program through its parser, as a server's answer would.
            const json key_files = json::array({{{"name", "Main" + hostile.text},
                                                 {"description", "about" + hostile.text},
                                                 {"container_path", "/etc/app" + hostile.text}}});
            h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{200, template_json("1.0", key_files.dump())});
            h.prompt.add("n");
            auto st = managed("tpl_pg_v1_0", "1.0");
            EXPECT_EQ(add_key_files(h.host, st), 0);
            EXPECT_THAT(h.out, HasSubstr("  • Main" + hostile.shown + " → /etc/app" + hostile.shown + "\n    about" +
                                         hostile.shown + "\n"));
            EXPECT_EQ(kl::test::raw_terminal_control(h.out), std::nullopt);
        }
        {
            Host h;
            h.server.on("GET", "/api/v1/templates/pg",
                        VornServer::Reply{300, json{{"error", "m"}, {"message", "m"}, {"available_versions", {"2.0" + hostile.text}}}.dump()});
            h.prompt.add("1");
            auto client = h.host.api_client();
            // Ends in the error for a repeated version list, as the one registered answer serves
            // both requests. What matters here is the question asked before that, whose list
            // carries the hostile text.
            EXPECT_THROW(fetch_deployment_template(h.host, client, "pg", "f", "Select version", true), kl::Error);
            ASSERT_EQ(h.prompt.asked().size(), 1u);
            EXPECT_THAT(h.prompt.asked().front(), HasSubstr("1) 2.0" + hostile.shown + "\n"));
            EXPECT_EQ(kl::test::raw_terminal_control(h.prompt.asked().front()), std::nullopt);
        }
        {
            Host h;
            h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{500, "boom" + hostile.text});
            auto client = h.host.api_client();
            EXPECT_FALSE(fetch_deployment_template(h.host, client, "pg", "f", "s", false));
            // The body of a failed request is printed as part of the error, so it needs escaping
            // just like template fields do.
            EXPECT_THAT(h.out, HasSubstr("boom" + hostile.shown + "\n"));
            EXPECT_EQ(kl::test::raw_terminal_control(h.out), std::nullopt);
        }
        // A file name holds neither a NUL nor a "/".
        if (hostile.text.find_first_of(std::string(1, '\0') + "/") != std::string::npos) continue;
        Host h;
        const std::string name = "k" + hostile.text;
        // The line breaks around the hostile text are the file's own and have to survive, because
        // escaping them would run the lines together.
        write_text(h.dir() / name, "line" + hostile.text + "\nnext\n");
        write_text(h.dir() / (name + ".meta.json"), json{{"container_path", "/etc/k" + hostile.text}}.dump());
        h.answer({"1", "1"});
        auto st = state_of("app", {});
        EXPECT_EQ(key_file_menu(h.host, st), 0);
        EXPECT_THAT(h.out, HasSubstr("  1. k" + hostile.shown + " → /etc/k" + hostile.shown + "\n"));
        // The blank line before the end marker is right: the file ends in a line break and the
        // menu adds another one after the contents.
        EXPECT_THAT(h.out, HasSubstr("=== k" + hostile.shown + " ===\nline" + hostile.shown + "\nnext\n\n=== END ===\n"));
        EXPECT_THAT(h.prompt.asked().back(), HasSubstr("1) k" + hostile.shown + "\n"));
        EXPECT_EQ(kl::test::raw_terminal_control(h.out), std::nullopt);
        // Questions go to the terminal through the prompt and not through `out`, so they are
        // checked separately.
        for (const auto& asked : h.prompt.asked()) EXPECT_EQ(kl::test::raw_terminal_control(asked), std::nullopt);
    }
}

// EDITOR is run as it stands, one program name however many words it has;
// unset or not UTF-8 text, the editor is "nano" from the search path.
TEST(KeyFileMenu, TheEditorIsEditorAsItStandsElseNano) {
    struct Case {
        std::optional<std::string> editor;
        std::string shown;   // the program named on the "Opening" line
        bool runs;           // whether the stand-in editor ran
    };
    TempDir bin;
    write_text(bin / "nano", "#!/bin/sh\nprintf 'edited\\n' >> \"$1\"\n");
    fs::permissions(bin / "nano", fs::perms(0755));
    kl::test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    const Case cases[] = {
        {std::nullopt, "nano", true},
        {std::string("\xff\xfe"), "nano", true},
        {std::string("nano -w"), "nano -w", false},  // no program of that whole name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        kl::test::ScopedEnv editor("EDITOR", c.editor);  // unset when there is none
        Host h;
        write_text(h.dir() / "app.cnf", "x\n");
        // The third answer declines the restart. When the editor cannot be started it stays
        // unused, because the error comes first.
        h.answer({"2", "1", "n"});
        auto st = state_of("app", {});
        if (c.runs) {
            EXPECT_EQ(key_file_menu(h.host, st), 0);
        } else {
            EXPECT_THROW(key_file_menu(h.host, st), kl::Error);
        }
        EXPECT_THAT(h.out, HasSubstr("→ Opening app.cnf in " + c.shown + "...\n"));
        // An editor that could not be started must leave the file as it was. Had "nano -w" been
        // split into words, a program named nano would have been found.
        EXPECT_EQ(kl::read_file(h.dir() / "app.cnf"), c.runs ? "x\nedited\n" : "x\n");
    }
}

// Only the container's name is filled in; the key-files directory is derived from it.
kl::manifest::LocalManifest manifest_for(const std::string& container) {
    kl::manifest::LocalManifest m;
    m.container.name = container;
    return m;
}

TEST(KeyFileRecovery, CreatesTheDirectoryAddsViewsAndRemoves) {
    Host h;
    Editor editor;
    const auto m = manifest_for("app");
    h.prompt.add("y");
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_THAT(h.out, HasSubstr("No key-files directory found.\n  Expected at: " + h.dir().string()));
    EXPECT_TRUE(fs::is_directory(h.dir()));
    // The program creates both levels closed to other users, which its own refusals elsewhere
    // would otherwise object to if the umask let a group write.
    EXPECT_EQ(kl::test::file_mode(h.dir()), 0700u);
    EXPECT_EQ(kl::test::file_mode(h.dir().parent_path()), 0700u);

    h.out.clear();
    // The directory now exists but is empty, and the run ends without a question: no answer is
    // queued for it.
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_THAT(h.out, HasSubstr("Key-files directory is empty."));

    // The menu needs a file to open on: one without metadata.
    write_text(h.dir() / "old.cnf", "old");
    // Adding asks for the name, then the path in the container. The last answer declines the
    // follow-up question, so the file keeps its starter line although an editor is available.
    h.answer({"3", "custom.cnf", "/etc/mysql/conf.d/custom.cnf", "n"});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_EQ(kl::read_file(h.dir() / "custom.cnf"), "# Add your configuration here\n");
    auto meta = nlohmann::json::parse(kl::read_file(h.dir() / "custom.cnf.meta.json"));
    // Exactly the path and the time: a file added by hand gets no checksum, unlike one rendered
    // from a template.
    EXPECT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta["container_path"], "/etc/mysql/conf.d/custom.cnf");
    EXPECT_THAT(meta["generated_at"].get<std::string>(), testing::EndsWith("+00:00"));
    EXPECT_THAT(h.out, HasSubstr("✓ Created: custom.cnf"));
    // Mounted into a container that may run as any user; the directories
    // keep the host's other users out. The metadata file is created as any
    // file is, with the umask's mode.
    EXPECT_EQ(kl::test::file_mode(h.dir() / "custom.cnf"), 0644u);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the expected mode below is 0666 less 022, which is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(kl::test::file_mode(h.dir() / "custom.cnf.meta.json"), 0666u & ~static_cast<unsigned>(mask));

    // Typed names are one plain file name.
    for (const char* bad : {"../escape.cnf", "a/b.cnf", ".hidden"}) {
        Host b;
        write_text(b.dir() / "old.cnf", "old");
        // No container path is queued: the refusal is expected as soon as the name has been typed.
        b.answer({"3", bad});
        EXPECT_THROW(manage_key_files(b.host, m), kl::Error) << bad;
        // Neither the file nor anything else was added by the refused name.
        EXPECT_EQ(list_key_files(b.dir()), std::vector<std::string>{"old.cnf"});
    }

    // View and edit.
    auto names = list_key_files(h.dir());
    // Works on the listing taken just above. That holds until a file is removed, after which the
    // numbers would have to be looked up again.
    const auto index = [&](const std::string& n) {
        return std::to_string(std::find(names.begin(), names.end(), n) - names.begin() + 1);
    };
    h.out.clear();
    h.answer({"1", index("custom.cnf")});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_THAT(h.out, HasSubstr("custom.cnf → /etc/mysql/conf.d/custom.cnf\n"));
    EXPECT_THAT(h.out, HasSubstr("old.cnf → ?\n"));
    EXPECT_THAT(h.out, HasSubstr("=== custom.cnf ===\n# Add your configuration here\n\n=== END ===\n"));
    h.answer({"2", index("custom.cnf")});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_EQ(kl::read_file(h.dir() / "custom.cnf"), "# Add your configuration here\nedited\n");

    // Remove: declined, then done; the one without metadata goes alone.
    h.answer({"4", index("custom.cnf"), "n"});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_TRUE(fs::exists(h.dir() / "custom.cnf"));
    // Removing takes the sidecar along; left behind, it would describe a file that is gone.
    h.answer({"4", index("custom.cnf"), "y"});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_FALSE(fs::exists(h.dir() / "custom.cnf"));
    EXPECT_FALSE(fs::exists(h.dir() / "custom.cnf.meta.json"));
    // old.cnf is the one file left, so it has number 1. It has no sidecar, and that must not make
    // the removal fail.
    h.answer({"4", "1", "y"});
    EXPECT_EQ(manage_key_files(h.host, m), 0);
    EXPECT_TRUE(list_key_files(h.dir()).empty());
    EXPECT_THAT(h.out, HasSubstr("✓ Removed: old.cnf"));
    // All queued answers were used, so no step skipped a question that it should have asked.
    EXPECT_EQ(h.prompt.remaining(), 0u);
}

// A key file the container filled past any configuration's size is never
// read whole to be shown: the update menu shows nothing of it, the recovery
// menu names the bound.
TEST(KeyFileMenu, AKeyFilePastTheBoundIsNotReadToBeShown) {
    Host h;
    const fs::path big = h.dir() / "big.cnf";
    write_text(big, "[mysqld]\n");
    // Growing the file fills it with zero bytes. The size is 16 × 1,048,576 + 1 = 16,777,217
    // bytes, the first one past the bound.
    fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
    auto st = state_of("app", {});
    h.answer({"1", "1"});
    // The update menu still ends with status 0 and only leaves the contents out.
    EXPECT_EQ(key_file_menu(h.host, st), 0);
    EXPECT_THAT(h.out, testing::Not(HasSubstr("=== big.cnf ===")));

    h.answer({"1", "1"});
    try {
        // The same choice through the recovery menu is an error that states the file and the
        // bound.
        manage_key_files(h.host, manifest_for("app"));
        FAIL() << "a file past the bound was shown";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Failed to read " + big.string() + ": larger than the 16 MiB allowed for this file");
    }
}

}  // namespace

namespace {

TEST(KeyFileRemoval, AFailedCreationKeepsTheFileAndTheOldContainer) {
    Host h;
    h.docker.with_container("app");
    // Fails at the point where the old container has already made way for the new one, which is
    // where a wrong order of steps would lose something.
    h.docker.fail("create_container", FakeDocker::Fault::error);
    write_text(h.dir() / "app.conf", "keep me");
    write_text(h.dir() / "app.conf.meta.json", R"({"container_path":"/etc/app.conf"})");
    auto st = state_of("app", {});
    // The container mounts the very file to be removed, so the removal has to recreate the
    // container without it.
    st.mounts = {{"bind", (h.dir() / "app.conf").string(), "/etc/app.conf", false}};
    h.answer({"1", "y"});
    try {
        remove_key_file(h.host, st, {"app.conf"});
        FAIL() << "a failed creation was reported as success";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("Failed to create container"));
    }
    // The file and its sidecar may only be deleted once the new container stands. Deleted earlier,
    // the restored container would be left with a mount whose source is gone.
    EXPECT_EQ(kl::read_file(h.dir() / "app.conf"), "keep me");
    EXPECT_TRUE(fs::exists(h.dir() / "app.conf.meta.json"));
    // The old container is back under its own name and running, not merely kept as a backup.
    EXPECT_EQ(h.docker.containers().at("app").status, "running");
    EXPECT_THAT(h.out, Not(HasSubstr("from disk")));

    Host declined;
    write_text(declined.dir() / "app.conf", "x");
    declined.answer({"1", "n"});
    EXPECT_EQ(remove_key_file(declined.host, st, {"app.conf"}), 0);
    EXPECT_THAT(declined.out, HasSubstr("Cancelled."));
    EXPECT_TRUE(fs::exists(declined.dir() / "app.conf"));
    // A refusal at the confirmation comes before the first Docker call.
    EXPECT_TRUE(declined.docker.calls().empty());
}

}  // namespace

namespace {

// A rolled-back template upgrade writes back what the key files held before
// it (an operator's edit here), removes the one it wrote anew, and says
// "Rollback completed" only once that is done; the failed container's
// recent logs come error output first, ten lines of each.
TEST(KeyFileUpgrade, ARollbackPutsTheKeyFilesBackBeforeItSaysSo) {
    // Twelve lines of normal output go past the ten that are shown, while three lines of error
    // output stay below, so the expected text shows the bound and the order of the two streams.
    std::string out_lines, err_lines;
    for (int i = 1; i <= 12; ++i) out_lines += fmt::format("out{}\n", i);
    for (int i = 1; i <= 3; ++i) err_lines += fmt::format("err{}\n", i);
    // The extra "edited" field is something that the program does not write itself, so finding it
    // afterwards proves that the old sidecar was restored and not generated again.
    const std::string sidecar = R"({"container_path":"/etc/app.conf","edited":true})";
    for (const bool copies_lost : {false, true}) {
        SCOPED_TRACE(copies_lost ? "the kept copies lost meanwhile" : "rolled back");
        Host h;
        h.docker.with_container("app", {.image = "img:1.0"}).with_image("img:2.0");
        // Describes how the container created by the upgrade will behave: it has exited when first
        // looked at, so the health verdict fails and the rollback begins.
        h.docker.launching({.image = "img:2.0", .status = "exited", .exit_code = 1, .logs = out_lines,
                            .error_logs = err_lines});
        fs::create_directories(h.dir());
        write_text(h.dir() / "app.conf", "operator edit");
        // A mode unlike the usual ones, so that the check after the rollback covers permissions as
        // well as content.
        fs::permissions(h.dir() / "app.conf", fs::perms(0640));
        write_text(h.dir() / "app.conf.meta.json", sidecar);
        h.server.on("GET", "/api/v1/templates/pg",
                    VornServer::Reply{200, template_json("2.0", R"([
                        {"name":"App","container_path":"/etc/app.conf","template":"v2"},
                        {"name":"Extra","container_path":"/etc/extra.conf","template":"extra"}])")});
        // The health wait is the moment between writing the new key files and rolling back.
        // Deleting the kept copies there leaves the rollback with nothing to restore from.
        if (copies_lost)
            h.host.sleep = [&](std::chrono::milliseconds) { fs::remove_all(kept_key_files_path(h.home.path(), "app")); };
        h.answer({"y"});
        auto st = managed("tpl_pg_v1_0", "1.0");
        std::string error;
        int status = 0;
        // The two outcomes are reported differently: a complete rollback returns a status, an
        // incomplete one throws. Both are caught here so that the container checks can be shared.
        try {
            status = upgrade_template(h.host, st);
        } catch (const kl::Error& e) {
            error = e.message();
        }
        // True in both cases: lost copies must not keep the old container from being started again
        // under its own name.
        EXPECT_EQ(h.docker.containers().at("app").image, "img:1.0");
        EXPECT_EQ(h.docker.containers().at("app").status, "running");
        EXPECT_FALSE(h.docker.containers().count("app_backup"));
        if (copies_lost) {
            EXPECT_THAT(error, HasSubstr("the restore is incomplete: the old container runs again, but the key files "
                                         "it mounts are not as they were"));
            EXPECT_THAT(h.out, Not(HasSubstr("Rollback completed")));
            // Kept, so that the next run puts back what it still can.
            EXPECT_TRUE(fs::exists(set_aside_path(h.home.path(), "app")));
            continue;
        }
        EXPECT_EQ(error, "");
        // Rolling back cleanly still means that the upgrade failed, so the status is not 0.
        EXPECT_EQ(status, 1);
        EXPECT_EQ(kl::read_file(h.dir() / "app.conf"), "operator edit");
        EXPECT_EQ(kl::test::file_mode(h.dir() / "app.conf"), 0640u);
        EXPECT_EQ(kl::read_file(h.dir() / "app.conf.meta.json"), sidecar);
        // extra.conf did not exist before the upgrade, so putting things back means removing it
        // together with its sidecar.
        EXPECT_FALSE(fs::exists(h.dir() / "extra.conf"));
        EXPECT_FALSE(fs::exists(h.dir() / "extra.conf.meta.json"));
        // Once everything is restored, the record and the kept copies are cleared away; left in
        // place, they would look like an unfinished restore to the next run.
        EXPECT_FALSE(fs::exists(set_aside_path(h.home.path(), "app")));
        EXPECT_FALSE(fs::exists(kept_key_files_path(h.home.path(), "app")));
        EXPECT_THAT(h.out, HasSubstr("! Container health check failed: exited\n\nRecent container logs:\n"
                                     "  err1\n  err2\n  err3\n  out1\n  out2\n  out3\n  out4\n  out5\n  out6\n  out7\n"
                                     "  out8\n  out9\n  out10\n\n→ Rolling back to previous version...\n"));
        EXPECT_THAT(h.out, HasSubstr("✓ Rollback completed. Container restored to previous version.\n"));
    }
}

// The template's image is pulled before anything changes: a pull Docker
// refuses for an image it does not hold ends the upgrade with no key file
// written and nothing stopped; one it refuses for an image it holds leaves
// that image to the upgrade, as the operator is told.
TEST(KeyFileUpgrade, TheImageIsPulledBeforeAnythingChanges) {
    const std::string key_files = R"([{"name":"App","container_path":"/etc/app.conf","template":"v2"}])";
    {
        Host h;
        // img:2.0 is not registered with the fake Docker, so its pull fails and there is no local
        // image to fall back on.
        h.docker.with_container("app", {.image = "img:1.0"});
        h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{200, template_json("2.0", key_files)});
        h.answer({"y"});
        auto st = managed("tpl_pg_v1_0", "1.0");
        try {
            upgrade_template(h.host, st);
            ADD_FAILURE() << "reported as success";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), "Failed to create container: Error response from daemon: manifest for img:2.0 not found");
        }
        EXPECT_EQ(h.docker.count("stop_container"), 0u);
        // The new key file must not appear, because the running container would otherwise sit
        // beside files meant for its successor.
        EXPECT_FALSE(fs::exists(h.dir() / "app.conf"));
        EXPECT_EQ(h.docker.containers().at("app").status, "running");
        EXPECT_FALSE(fs::exists(set_aside_path(h.home.path(), "app")));
    }
    Host h;
    h.docker.with_container("app", {.image = "img:1.0"}).with_image("img:2.0");
    h.docker.launching({.image = "img:2.0"});
    // The pull fails although the image is held locally, as with a registry that cannot be reached
    // or denies access.
    h.docker.fail("pull", FakeDocker::Fault::error);
    h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{200, template_json("2.0", key_files)});
    h.answer({"y"});
    auto st = managed("tpl_pg_v1_0", "1.0");
    EXPECT_EQ(upgrade_template(h.host, st), 0) << h.out;
    EXPECT_THAT(h.out, HasSubstr("⚠ Pulling 'img:2.0' failed; the image Docker holds under that name is used: Error "
                                 "response from daemon: pull access denied for img:2.0\n"));
    EXPECT_THAT(h.out, HasSubstr("✓ Upgrade completed successfully!"));
    const auto& calls = h.docker.calls();
    const auto pulled = std::find(calls.begin(), calls.end(), "pull img:2.0");
    const auto stopped = std::find_if(calls.begin(), calls.end(),
                                      [](const std::string& call) { return call.rfind("stop_container", 0) == 0; });
    // Calls are recorded in order, so an earlier position means an earlier call. A pull that never
    // happened would be found at the end and fail this comparison too.
    EXPECT_LT(pulled, stopped);
}

// An upgrade that fails after its copies were made keeps them and says so.
TEST(KeyFileUpgrade, FailuresAfterTheBackupKeepTheCopiesAndSayWhere) {
    // The faults to inject and the text that tells which step failed.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, FakeDocker::Fault>> faults;
        std::string message;
    };
    // One failure comes while the replacement is being made and one during the rollback itself.
    // The second fault names its arguments, so that it hits the rename back to "app" and no other.
    const std::vector<Case> cases = {
        {"creation", {{"create_container", FakeDocker::Fault::error}}, "Failed to create container"},
        {"rollback rename", {{"rename_container app_backup app", FakeDocker::Fault::error}},
         "still named 'app_backup'"},
    };
    for (const auto& c : cases) {
        Host h;
        h.docker.with_container("app", {.image = "img:1.0"}).with_image("img:2.0");
        h.docker.with_volume("pgdata");
        // The new container exits at once: the verdict fails and the rollback runs.
        h.docker.launching({.image = "img:2.0", .status = "exited"});
        for (const auto& [op, fault] : c.faults) h.docker.fail(op, fault);
        h.server.on("GET", "/api/v1/templates/pg", VornServer::Reply{200, template_json("2.0")});
        // Two confirmations are queued, where the upgrades without mounts above needed one.
        h.answer({"y", "y"});
        auto st = managed("tpl_pg_v1_0", "1.0");
        // One named volume and one bind mount, to tell apart which of them gets a backup.
        st.mounts = {{"volume", "pgdata", "/var/lib/postgresql/data", true}, {"bind", "/srv/db", "/srv/database", true}};
        try {
            upgrade_template(h.host, st);
            FAIL() << c.name << ": reported as success";
        } catch (const kl::Error& e) {
            EXPECT_THAT(e.message(), HasSubstr(c.message)) << c.name;
            // The backup is named after its volume with "_upgrade_backup" added, so the operator
            // can find the copy from the message alone.
            EXPECT_THAT(e.message(), HasSubstr("the volume backups are kept: pgdata_upgrade_backup")) << c.name;
        }
        // No volume is removed on a failed upgrade: neither the original nor the copy that may be
        // needed for recovery.
        EXPECT_EQ(h.docker.count("remove_volume"), 0u) << c.name;
        // Only the named volume was copied; the bind mount never is.
        EXPECT_EQ(h.docker.count("run_throwaway"), 1u) << c.name;
    }
}

}  // namespace
