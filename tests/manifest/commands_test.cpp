/*
 * Runs the `manifests` and `list` commands and checks what they print and what they change on
 * disk. Most tests build a Home, a temporary root, write manifest files under it, run a command in
 * process and compare the captured output with exact text. The helpers fall back on a Docker
 * runtime that finds no engine, so a test that needs live container states passes its own
 * FakeDocker. Listings through the built binary and a delete against a lock held by a forked child
 * are covered as well.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/context.hpp"
#include "cli/commands/list.hpp"
#include "cli/commands/manifests.hpp"
#include "core/error.hpp"
#include "docker/common.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest_test_support.hpp"
#include "support/command_context.hpp"
#include "core/version.hpp"
#include "support/fake_docker.hpp"
#include "support/hostile_text.hpp"

namespace fs = std::filesystem;
namespace mf = kl::cli::manifests;
using kl::output::OutputFormat;
using kl::test::ScopedEnv;

namespace {

// The plain text compared in most tests relies on NO_COLOR being set for as long as a Home lives.
struct Home {
    kl::test::TempDir dir;
    ScopedEnv colour{"NO_COLOR", "1"};
    fs::path manifests() const { return dir.path() / "manifests"; }
    kl::roots::Roots roots() const { return kl::test::roots_under(dir.path()); }
};

using kl::test::FakeDocker;

// A runtime that finds no engine: every probe answers "unknown".
std::shared_ptr<FakeDocker> no_engine() {
    auto docker = std::make_shared<FakeDocker>();
    docker->without_engine();
    return docker;
}

// The default runtime is built anew for each call, so calls recorded by one run never show up in
// another. A refusal thrown by the command passes through to the caller, and the output of that
// run is lost with it.
std::string manifests(const Home& home, const kl::cli::ManifestsCommand& args, const kl::cli::Confirm& confirm = {},
                      std::shared_ptr<kl::docker::Runtime> docker = no_engine()) {
    kl::test::CommandRun run(home.roots());
    run.ctx.docker = std::move(docker);
    // With no `confirm` given, the context keeps the one CommandRun set up.
    if (confirm) run.ctx.confirm = confirm;
    run.run(kl::cli::Manifests{args});
    return run.output();
}

// Gives back the message of a kl::Error, or an empty string when nothing was thrown, so comparing
// with an expected message also fails if the command succeeds. An exception of another type is not
// caught and fails the test by itself.
std::string failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        return e.message();
    }
    return "";
}

std::string list(const Home& home, OutputFormat f, std::shared_ptr<kl::docker::Runtime> docker = no_engine()) {
    kl::test::CommandRun run(home.roots(), f);
    run.ctx.docker = std::move(docker);
    run.run(kl::cli::List{});
    return run.output();
}

}  // namespace

TEST(ManifestsCommand, ListAndShow) {
    Home home;
    EXPECT_EQ(manifests(home, mf::List{}), "Saved manifests:\n  No manifests found.\n");

    kl::test::write_manifest_file(home.dir.path(), {.id = "mysql_abc123", .name = "shop db",
                                                    .container = "shop-db", .image = "mysql:8.0",
                                                    .network = "shop-net", .status = "exited",
                                                    .health = "unhealthy"});
    // The file stores "exited", but the listing asks the runtime, which has no engine here, hence
    // "unknown".
    EXPECT_EQ(manifests(home, mf::List{}),
              "Saved manifests:\n  mysql_abc123 - shop db (tpl_mysql_8) [unknown]\n");

    // Show prints the status and health saved in the manifest, so "exited" and "unhealthy" appear
    // even with no engine to ask.
    EXPECT_EQ(manifests(home, mf::Show{"mysql_abc123"}),
              "Manifest Details\n"
              "────────────────────────────────────────\n"
              "  ID:        mysql_abc123\n"
              "  Name:      shop db\n"
              "  Template:  tpl_mysql_8\n"
              "  Created:   2024-05-01T10:00:00+00:00\n"
              "\n"
              "Container\n"
              "  Name:      shop-db\n"
              "  Image:     mysql:8.0\n"
              "\n"
              "Connection\n"
              "  Host:      shop-db\n"
              "  Port:      3306\n"
              "  Network:   shop-net\n"
              "\n"
              "State\n"
              "  Status:    exited\n"
              "  Health:    unhealthy\n");

    // Built by hand rather than through the helper: the run throws, and both its output and the
    // fake's recorded calls are examined afterwards. An unknown id must fail before anything is
    // printed or Docker is asked.
    kl::test::CommandRun run(home.roots());
    auto docker = std::make_shared<FakeDocker>();
    run.ctx.docker = docker;
    EXPECT_EQ(failure([&] { run.run(kl::cli::Manifests{mf::Show{"nope"}}); }), "Manifest not found: nope");
    EXPECT_EQ(run.output(), "");
    EXPECT_TRUE(docker->calls().empty());
}

// The state shown is what Docker says of the container now, whatever the
// manifest stored; only exactly "running" is green.
TEST(ManifestsCommand, ListShowsTheContainersStateNeverTheStoredOne) {
    Home home;
    // Has to come after `home`, whose constructor sets NO_COLOR to 1; the other way round, the
    // colour codes expected below would be missing.
    ScopedEnv colour("NO_COLOR", std::nullopt);
    // The stored statuses are chosen to disagree with Docker: a is saved as exited but runs, while
    // c is saved as running but has no container. A listing that fell back on the file would get
    // both wrong.
    kl::test::write_manifest_file(home.dir.path(),
                                  {.id = "a", .container = "a-c", .created_at = "4", .status = "exited"});
    kl::test::write_manifest_file(home.dir.path(),
                                  {.id = "b", .container = "b-c", .created_at = "3", .status = "running"});
    kl::test::write_manifest_file(home.dir.path(),
                                  {.id = "c", .container = "gone-c", .created_at = "2", .status = "running"});
    kl::test::write_manifest_file(home.dir.path(), {.id = "d", .container = "''", .created_at = "1", .status = "running"});
    auto docker = std::make_shared<FakeDocker>();
    // The capital in "Running" is deliberate: Docker's word is shown unchanged, but the comparison
    // for green is case sensitive, so b comes out red.
    docker->with_container("a-c", {.status = "running"}).with_container("b-c", {.status = "Running"});
    const auto green = [](const std::string& s) { return "[\x1b[32m" + s + "\x1b[0m]"; };
    const auto red = [](const std::string& s) { return "[\x1b[31m" + s + "\x1b[0m]"; };
    struct Case {
        const char* docker;
        std::shared_ptr<kl::docker::Runtime> runtime;
        std::vector<std::string> states;  // of a, b, c and d
    };
    const Case cases[] = {
        {"answering", docker, {green("running"), red("Running"), red("not found"), red("not found")}},
        // Docker could not be asked: nothing is known of any container,
        // and none is taken for gone.
        {"not there", no_engine(), {red("unknown"), red("unknown"), red("unknown"), red("unknown")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docker);
        const std::string text = manifests(home, mf::List{}, {}, c.runtime);
        std::string want = "\x1b[1;36mSaved manifests:\x1b[0m\n";
        const char* ids[] = {"a", "b", "c", "d"};
        // The name and template in each row are the support helper's defaults, as no manifest
        // above sets them.
        for (std::size_t i = 0; i < 4; ++i)
            want += "  \x1b[36m" + std::string(ids[i]) + "\x1b[0m - display name (tpl_mysql_8) " + c.states[i] + "\n";
        EXPECT_EQ(text, want);
    }
}

TEST(ManifestsCommand, Delete) {
    Home home;
    // Unknown id, forced: the manifests directory is created first.
    EXPECT_EQ(failure([&] { manifests(home, mf::Delete{"nope", true}); }), "Manifest not found: nope");
    // st_mode also holds the file type, so the mask keeps the permission bits alone. The directory
    // must be open to its owner only.
    struct stat st{};
    ASSERT_EQ(::stat(home.manifests().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The extra file and the nested secrets directory make sure a delete takes the whole instance
    // directory and not just manifest.yaml.
    kl::test::write_manifest_file(home.dir.path(), {.id = "db"});
    kl::test::write_text(home.manifests() / "db/deploy.json", "{}");
    kl::test::write_text(home.manifests() / "db/secrets/PW", "x");

    std::string asked;
    auto say_no = [&](const std::string& q) {
        asked = q;
        return false;
    };
    // Without the force flag the question is asked, and a "no" must leave the manifest in place.
    EXPECT_EQ(manifests(home, mf::Delete{"db"}, say_no), "Cancelled.\n");
    EXPECT_EQ(asked, "Delete manifest 'db'? (container will NOT be removed)");
    EXPECT_TRUE(fs::exists(home.manifests() / "db/manifest.yaml"));

    EXPECT_EQ(manifests(home, mf::Delete{"db"}, [](const std::string&) { return true; }),
              "\u2713 Manifest 'db' deleted.\n");
    EXPECT_FALSE(fs::exists(home.manifests() / "db"));

    // An entry that is a plain file rather than a directory can be deleted by its name too.
    kl::test::write_text(home.manifests() / "loose-file", "x");
    EXPECT_EQ(manifests(home, mf::Delete{"loose-file", true}), "\u2713 Manifest 'loose-file' deleted.\n");
    EXPECT_FALSE(fs::exists(home.manifests() / "loose-file"));

    // Lies one level above the manifests directory, exactly where the id "../precious" would lead
    // if it were joined to the path.
    kl::test::write_text(home.dir.path() / "precious", "keep");
    // Joined to the manifests directory, "." and "" would name that directory itself and ".." the
    // whole home. The deletes are forced, so no question stops them and the id check has to.
    for (std::string bad : {"..", "../precious", ".", "", "a/b"}) {
        EXPECT_NE(failure([&] { manifests(home, mf::Delete{bad, true}); }).find("invalid manifest id"),
                  std::string::npos)
            << bad;
        EXPECT_NE(failure([&] { manifests(home, mf::Show{bad}); }).find("invalid manifest id"),
                  std::string::npos)
            << bad;
    }
    EXPECT_TRUE(fs::exists(home.dir.path() / "precious"));
}

TEST(ManifestsCommand, DeleteRefusesWhileADeployHoldsTheInstance) {
    Home home;
    kl::test::write_manifest_file(home.dir.path(), {.id = "busy"});
    // The pipe tells the parent when the lock is held; without it, the delete below could run
    // before the child has taken it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        try {
            // The guard stays in scope because the loop after it never ends, so the lock is held
            // until the child is killed.
            auto lock = kl::manifest::DeployLock::acquire(home.dir.path(), "busy");
            (void)!::write(fds[1], "y", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(fds[1]);
    // One byte means the child has the lock. If acquiring failed, the child exits without writing
    // and the read returns 0, which works only because the parent has closed its own write end;
    // otherwise it would block.
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);

    // Force skips the question, not the lock.
    EXPECT_EQ(failure([&] { manifests(home, mf::Delete{"busy", true}); }),
              "instância travada: outro deploy de `busy` está em andamento");
    EXPECT_TRUE(fs::exists(home.manifests() / "busy/manifest.yaml"));

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now, so its lock went with it and the same delete succeeds.
    EXPECT_EQ(manifests(home, mf::Delete{"busy", true}), "\u2713 Manifest 'busy' deleted.\n");
}

TEST(ManifestsCommand, ConfirmationNeedsATerminal) {
    // On a real terminal the call would wait for someone to answer.
    if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "stdin is a terminal";
    EXPECT_NE(failure([] { kl::cli::confirm_on_terminal("Delete?"); }).find("not a terminal"), std::string::npos);
}

// After a leading "tpl_", the species runs to the next underscore: "tpl_a_b_c" gives "a" and
// "tpl_" gives an empty string. "tpl" lacks the underscore, so it is not a prefix and comes back
// whole.
TEST(ListCommand, SpeciesFromTemplateId) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tpl_mysql_8", "mysql"}, {"tpl_redis", "redis"}, {"tpl_", ""}, {"mysql", "mysql"}, {"tpl", "tpl"},
        {"tpl_a_b_c", "a"},
    };
    for (const auto& [id, species] : cases) EXPECT_EQ(kl::cli::list::species_of_template(id), species) << id;
}

TEST(ListCommand, EmptyListingInEveryFormat) {
    Home home;
    EXPECT_EQ(list(home, OutputFormat::human),
              "Active deployments:\n\n  No deployments found.\n\nUsage:\n  kestrolane deploy --species mysql\n"
              "  kestrolane list templates    # see available templates\n");

    std::string yaml = list(home, OutputFormat::yaml);
    // FullMatch must cover the whole text, so an extra key or line fails. The timestamp may have
    // no fraction, or one of 3, 6 or 9 digits.
    const RE2 yaml_shape(
        "success: true\n"
        R"(timestamp: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)" "\n"
        "schema_version: '2.0'\n"
        "client:\n"
        "  name: kestrolane\n"
        "  version: " + std::string(kl::kVersion) + "\n"
        "command: list\n"
        "data:\n"
        "  deployments: \\[\\]\n");
    EXPECT_TRUE(RE2::FullMatch(yaml, yaml_shape)) << yaml;

    std::string json = list(home, OutputFormat::json);
    const RE2 json_shape(
        R"(\{"success":true,"timestamp":"[^"]+Z","schema_version":"2\.0",)"
        R"("client":\{"name":"kestrolane","version":")" + RE2::QuoteMeta(std::string(kl::kVersion)) +
        R"("\},"command":"list","data":\{"deployments":\[\]\}\})"
        "\n");
    EXPECT_TRUE(RE2::FullMatch(json, json_shape)) << json;
}

// The human listings show a manifest's texts escaped, through the built
// binary; the JSON rows keep them as they are.
TEST(ListCommand, TheHumanListingsShowTheManifestsTextsEscaped) {
    for (const auto& c : kl::test::ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        Home home;
        // Double quoting lets control characters get through YAML, so the command reads back the
        // same text as c.text.
        kl::test::write_manifest_file(home.dir.path(), {.id = "web_1",
                                                        .name = kl::test::yaml_double_quoted("nm-" + c.text),
                                                        .container = kl::test::yaml_double_quoted("c-" + c.text),
                                                        .network = kl::test::yaml_double_quoted("n-" + c.text)});
        // The socket path does not exist, which keeps a Docker engine on the test machine from
        // answering.
        const std::map<std::string, std::string> env = {{"KESTROLANE_HOME", home.dir.path().string()},
                                                        {"DOCKER_HOST", "unix:///nonexistent/docker.sock"}};
        auto human = kl::test::run_kestrolane({"list"}, env);
        ASSERT_EQ(human.exit_code, 0) << human.err;
        EXPECT_EQ(kl::test::raw_terminal_control(human.out), std::nullopt) << human.out;
        // The column is 15 characters wide; a value wider than its column
        // pushes the rest of the row along.
        const std::string container = "c-" + c.shown;
        std::size_t shown_width = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped, so a two-byte letter adds 1.
        for (unsigned char ch : container) shown_width += (ch & 0xc0) != 0x80;
        // Docker's client runs, its engine is not there: the status is
        // "unknown", never an empty (missing) cell; only a name no container
        // can carry (a NUL in it) is known to be no container.
        const bool could_be_one = kl::docker::is_probe_name("c-" + c.text);
        // The status column is 12 wide: "unknown" is 7 characters plus 5 blanks.
        EXPECT_NE(human.out.find(" " + container + std::string(shown_width < 15 ? 15 - shown_width : 0, ' ') + " " +
                                 (could_be_one ? "unknown     " : std::string(12, ' ')) + " n-" + c.shown),
                  std::string::npos)
            << human.out;
        auto json = kl::test::run_kestrolane({"-o", "json", "list"}, env);
        auto rows = nlohmann::json::parse(json.out)["data"]["deployments"];
        ASSERT_EQ(rows.size(), 1u) << json.out;
        EXPECT_EQ(rows[0]["container"], "c-" + c.text);
        EXPECT_EQ(rows[0]["network"], "n-" + c.text);

        auto saved = kl::test::run_kestrolane({"manifests", "list"}, env);
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        // For a name that cannot be a container, this listing says "not found" where `list` leaves
        // the cell blank.
        EXPECT_EQ(saved.out, "Saved manifests:\n  web_1 - nm-" + c.shown + " (tpl_mysql_8) [" +
                                 (could_be_one ? "unknown" : "not found") + "]\n");
    }
}

TEST(ListCommand, RowsCarryTheLiveStatusOfTheContainer) {
    Home home;
    kl::test::write_manifest_file(home.dir.path(), {.id = "web_1", .name = "Web", .template_id = "tpl_nginx_1",
                                                    .container = "web-c", .network = "front",
                                                    .created_at = "2024-05-02T00:00:00+00:00", .status = "exited"});
    // Older than web_1, so it must come second although its id sorts first. Its container is not
    // registered with the fake, and its template id has no prefix.
    kl::test::write_manifest_file(home.dir.path(), {.id = "db_1", .name = "DB", .template_id = "mysql",
                                                    .container = "db-c", .network = "back",
                                                    .created_at = "2024-05-01T00:00:00+00:00"});
    auto docker = std::make_shared<FakeDocker>();
    docker->with_container("web-c", {.image = "nginx", .status = "running"});

    auto rows = nlohmann::json::parse(list(home, OutputFormat::json, docker))["data"]["deployments"];
    ASSERT_EQ(rows.size(), 2u);
    // Both sides keep their keys sorted, so comparing the dumps checks the exact set of keys and
    // values, not the order they were printed in.
    EXPECT_EQ(rows[0].dump(), nlohmann::json({{"container", "web-c"}, {"id", "web_1"}, {"name", "Web"},
                                              {"network", "front"}, {"species", "nginx"}, {"status", "running"},
                                              {"template", "tpl_nginx_1"}})
                                  .dump());
    EXPECT_EQ(rows[1]["status"], "missing");
    EXPECT_EQ(rows[1]["species"], "mysql");
    // One question to Docker per row.
    EXPECT_EQ(docker->calls().size(), 2u);
    EXPECT_EQ(docker->count("container_state web-c"), 1u);
    EXPECT_EQ(docker->count("container_state db-c"), 1u);

    std::string human = list(home, OutputFormat::human, docker);
    // Builds a row with columns of 20, 12, 15, 12 and 20, one blank between them. The last is
    // padded too, so rows end in trailing blanks.
    auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
        auto pad = [](std::string s, std::size_t w) { return s.size() < w ? s + std::string(w - s.size(), ' ') : s; };
        return pad(a, 20) + " " + pad(b, 12) + " " + pad(c, 15) + " " + pad(d, 12) + " " + pad(e, 20) + "\n";
    };
    // The line character takes several bytes in UTF-8, so it is appended 80 times instead of using
    // the string constructor that repeats a single char.
    std::string rule;
    for (int i = 0; i < 80; ++i) rule += "\u2500";
    EXPECT_EQ(human, "Active deployments:\n\n" + row("UID", "SPECIES", "CONTAINER", "STATUS", "NETWORK") + rule +
                         "\n" + row("web_1", "nginx", "web-c", "running", "front") +
                         // A container that does not exist: an empty status cell.
                         row("db_1", "mysql", "db-c", "", "back") +
                         "\nCommands:\n"
                         "  kestrolane update <species|uid>   # modify deployment\n"
                         "  kestrolane manifests show <uid>   # show details\n"
                         "  kestrolane list templates         # see available templates\n");

    // Docker not there, or not answering in time: "unknown", never "missing".
    auto silent = std::make_shared<FakeDocker>();
    // db-c is not registered here either, yet it must read "unknown": without an answer, its
    // absence cannot be told.
    silent->with_container("web-c").fail("container_state", FakeDocker::Fault::no_answer);
    auto unknown = nlohmann::json::parse(list(home, OutputFormat::json, silent))["data"]["deployments"];
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0]["status"], "unknown");
    EXPECT_EQ(unknown[1]["status"], "unknown");
    auto without_engine = nlohmann::json::parse(list(home, OutputFormat::json))["data"]["deployments"];
    EXPECT_EQ(without_engine[0]["status"], "unknown");
    EXPECT_EQ(without_engine[1]["status"], "unknown");
    EXPECT_NE(list(home, OutputFormat::human).find(row("db_1", "mysql", "db-c", "unknown", "back")), std::string::npos);
}
