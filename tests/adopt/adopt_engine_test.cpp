// `adopt` end to end on the private engine: a busybox container standing in
// for a customer's database (environment, labels, a published port, a
// volume, a bind mount, two networks) and shell scripts copied into it
// standing in for the database clients the credential probe runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "support/docker_engine_support.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A client that accepts exactly the password "right-pw" (in the variable
// the probe sets) over TCP to 127.0.0.1, and notes each run in /tmp/probes.
std::string client_script(const std::string& password_var, const std::string& success_output = "") {
    return "#!/bin/sh\necho run >> /tmp/probes\n"
           "case \" $* \" in *\" 127.0.0.1 \"*) ;; *) echo 'not over TCP' >&2; exit 2;; esac\n"
           "if [ \"$" + password_var + "\" = right-pw ]; then " +
           (success_output.empty() ? std::string(":") : "echo " + success_output) +
           "; exit 0; fi\necho 'password authentication failed' >&2\nexit 1\n";
}

struct Client {
    std::string program;
    std::string script;
};

// Gives each test a directory tree of its own and helpers that make a template, start a container
// and run `adopt` against both. Tests then compare exit status, output and the files left under
// root_. A template has to be written before the adopt call that names its species, and clients
// have to be copied in before a run that probes.
class AdoptEngine : public testing::Test {
protected:
    // Only the templates directory is made here. The adopted and secrets roots are left absent on
    // purpose, because tests read their absence as proof that nothing was written.
    void SetUp() override {
        kl::test::docker_host();
        fs::create_directories(root_.path() / "home" / "templates");
    }

    // Every root the program writes to is moved under root_, so a run sees no records or secrets
    // from outside the test. The map is returned by value: adopt() can add to its copy without
    // changing later runs.
    std::map<std::string, std::string> env() const {
        return {{"KESTROLANE_HOME", (root_.path() / "home").string()},
                {"KESTROLANE_ADOPTED_ROOT", adopted().string()},
                {"KESTROLANE_SECRETS_ROOT", (root_.path() / "secrets").string()},
                {"KESTROLANE_STATE_ROOT", (root_.path() / "state").string()},
                {"KESTROLANE_CACHE_ROOT", (root_.path() / "cache").string()}};
    }
    fs::path adopted() const { return root_.path() / "adopted"; }
    // The uid comes between two directories called "secrets": for uid "u" and name "admin_pw" the
    // path is secrets/u/secrets/admin_pw. Tests that check that no secret was stored look at the
    // uid's directory as a whole.
    fs::path secret(const std::string& uid, const std::string& name) const {
        return root_.path() / "secrets" / uid / "secrets" / name;
    }

    // `sections` is appended as it is after the `image` line, so it must start at column zero with
    // a top-level key and end with a line break. An empty string gives a template without storage,
    // network or env to differ from the container.
    void template_for(const std::string& species, const std::string& sections) {
        kl::test::write_text(root_.path() / "home" / "templates" / (species + ".yaml"),
                             "spec: '3'\nidentity: {slug: " + species + ", name: " + species +
                                 ", archetype: asset, app_version: '1', family: db, links: {repo: "
                                 "https://example.com/db}}\nimage: kl-test/busybox:1\n" + sections);
    }

    // A running container with `extra` docker run arguments and `clients`
    // copied in.
    std::string container(const std::string& stem, const std::vector<std::string>& extra,
                          const std::vector<Client>& clients = {}) {
        // Tests call this in a loop with one stem while earlier containers are still there, so the
        // name used from here on is the one litter_ returns, not the stem.
        const std::string name = litter_.container(stem);
        std::vector<std::string> args = {"run", "-d", "--name", name};
        // docker run reads options only before the image name; whatever follows the image is the
        // command. That fixes the order: `extra`, then image, then command.
        args.insert(args.end(), extra.begin(), extra.end());
        // The first process of a container does not die of a SIGTERM it has no handler for, so
        // without the trap `docker stop` would wait out its grace period. The one-second sleep
        // bounds how long the shell takes to get to the trap.
        args.insert(args.end(), {kl::test::test_image(), "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
        auto r = kl::test::docker_cmd(args);
        // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function returning
        // void. The name is returned even when the start failed.
        EXPECT_TRUE(r.success()) << r.err;
        for (const Client& c : clients) {
            // The container's name is part of the file name, so clients of the same program for
            // different containers do not overwrite each other under root_.
            const fs::path file = root_.path() / ("client-" + name + "-" + c.program);
            kl::test::write_text(file, c.script);
            // `docker cp` carries the mode bits over, so the execute permission set on the host
            // file is what makes the client runnable inside the container.
            fs::permissions(file, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            auto cp = kl::test::docker_cmd({"cp", file.string(), name + ":/bin/" + c.program});
            EXPECT_TRUE(cp.success()) << cp.err;
        }
        return name;
    }

    // How many times the client ran inside `name`.
    int probes(const std::string& name) {
        // Each run adds one line, so the line count is the number of runs since the container
        // started, not since the last call. Without the file `cat` prints nothing and `wc -l`
        // still answers 0. If the exec itself fails there is no number to read and std::stoi
        // throws, which fails the test.
        auto r = kl::test::docker_cmd({"exec", name, "sh", "-c", "cat /tmp/probes 2>/dev/null | wc -l"});
        return std::stoi(r.out);
    }

    // Runs the program as `adopt <args> --offline`. Entries of `extra` win over those of env(),
    // which is how a test picks another docker program or daemon. Without `stdin_bytes` the
    // program is given no input of the test's.
    kl::ProcessResult adopt(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                            const std::optional<std::string>& stdin_bytes = std::nullopt) {
        auto e = env();
        for (const auto& [k, v] : extra) e[k] = v;
        std::vector<std::string> argv = {"adopt"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Offline in every run: the template is the local copy written by template_for(), and
        // reports name its freshness "unverified-offline".
        argv.push_back("--offline");
        return kl::test::run_kestrolane(argv, e, stdin_bytes);
    }

    kl::test::TempDir root_;
    kl::test::EngineLitter litter_;
};

// What Docker answers about the container is shown escaped in the human
// report, ordinary text as it is; the JSON report keeps it as it is.
TEST_F(AdoptEngine, TheReportShowsTheContainersTextsEscaped) {
    template_for("cache", "");
    for (const auto& c : kl::test::ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        // The text goes into the variable's name, not its value, because names are printed in the
        // report while the value "v" appears only as "***".
        const std::string name = container("adopt-esc", {"-e", "K_" + c.text + "=v"});
        auto dry = adopt({name, "--class", "cache", "--species", "cache", "--dry-run"});
        ASSERT_EQ(dry.exit_code, 0) << dry.err;
        EXPECT_EQ(kl::test::raw_terminal_control(dry.out), std::nullopt) << dry.out;
        // The line breaks on both sides make this match a complete line, so a line break within
        // the text has to come out escaped as well.
        EXPECT_THAT(dry.out, testing::HasSubstr("\n  K_" + c.shown + " = ***\n"));
        auto machine = adopt({name, "--class", "cache", "--species", "cache", "--dry-run", "--json"});
        // dump() encodes the expected name as a JSON string, quotes included, so the comparison
        // does not depend on where in the document the name stands.
        EXPECT_THAT(machine.out, testing::HasSubstr(json("K_" + c.text).dump())) << machine.out;
    }
}

// One container goes through four runs whose order matters: a dry run, a refusal, an adoption and
// a repeat. The first two assert that the adopted directory does not exist yet, and the last needs
// the record the third one wrote.
TEST_F(AdoptEngine, DryRunOverrideAndSecondAdoption) {
    // Each section feeds an assertion below. The volume mount equals the container's, so it is no
    // override. The network name is one the container is not on. LOG_LEVEL is info here and debug
    // there, which gives value_differs. The export names the secret, so the password is stored as
    // admin_pw rather than POSTGRES_PASSWORD.
    template_for("postgresql",
                 "storage:\n  - {id: data, kind: volume, mount: /var/lib/postgresql/data}\n"
                 "runtime:\n  network: {name: 'db-${SLUG}', public_attach: false}\n  env: {TZ: UTC, LOG_LEVEL: info}\n"
                 "provides:\n  exports:\n    - {from: secrets.admin_pw, to: admin_credentials}\n");
    const std::string net_a = litter_.network("adopt-a"), net_b = litter_.network("adopt-b");
    const std::string volume = litter_.volume("adopt-data");
    const fs::path bind = root_.path() / "conf";
    fs::create_directories(bind);
    const std::string name = container(
        "adopt-pg",
        {"--network", net_b, "-e", "POSTGRES_PASSWORD=right-pw", "-e", "LOG_LEVEL=debug", "-e",
         "DATABASE_URL=postgres://app:hunter2@db:5432/app", "-e", "GREETING=hello-wonderful-world", "--label",
         "team=data", "-p", "127.0.0.1::5432", "-v", volume + ":/var/lib/postgresql/data", "-v",
         bind.string() + ":/etc/pg:ro"},
        {{"psql", client_script("PGPASSWORD")}});
    // The container starts on net_b and joins net_a afterwards, so the network expected in the
    // record, the smaller of the two names, cannot be mistaken for simply the first or last one
    // joined.
    ASSERT_TRUE(kl::test::docker_cmd({"network", "connect", net_a, name}).success());

    // A dry run reports and writes nothing, runs no probe.
    auto dry = adopt({name, "--class", "relational", "--species", "postgresql", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // No --uid is given, so the uid is the container's name; the record and secret paths further
    // down rely on that.
    EXPECT_THAT(dry.out, testing::HasSubstr("Container : " + name + "\nUID       : " + name +
                                            "\nImagem    : kl-test/busybox:1\n"));
    EXPECT_THAT(dry.out, testing::HasSubstr("  POSTGRES_PASSWORD = ***\n"));
    EXPECT_THAT(dry.out, testing::HasSubstr("  DATABASE_URL = ***\n"));
    // Of the 21 characters of hello-wonderful-world only the first three and the last three are
    // printed. LOG_LEVEL's five-letter "debug" is masked whole, and so is the URL that has a
    // password in it.
    EXPECT_THAT(dry.out, testing::HasSubstr("  GREETING = hel…rld\n"));
    EXPECT_THAT(dry.out, testing::HasSubstr("  LOG_LEVEL = ***\n"));
    // Drift lines mask values too: Some("***") on both sides tells that each has a value without
    // telling which.
    EXPECT_THAT(dry.out, testing::HasSubstr("  [Env/value_differs] LOG_LEVEL — local=Some(\"***\") template=Some(\"***\")\n"));
    EXPECT_THAT(dry.out, testing::HasSubstr("  [Networks/missing_locally] db-postgresql — local=None"));
    EXPECT_THAT(dry.out, testing::EndsWith("\n(dry-run — nada foi escrito)\n"));
    EXPECT_THAT(dry.err, testing::HasSubstr("drift calculado contra a cópia local em " +
                                            (root_.path() / "home" / "templates" / "postgresql.yaml").string() +
                                            " — freshness=unverified-offline\n"));
    // "wonderful" is the middle of GREETING, the part the shortened form has to drop; "hunter2" is
    // the password inside DATABASE_URL.
    for (const char* secret : {"right-pw", "hunter2", "wonderful"}) EXPECT_EQ(dry.out.find(secret), std::string::npos);
    EXPECT_FALSE(fs::exists(adopted()));
    EXPECT_EQ(probes(name), 0);

    // Machine mode with drift and no decision: refused, nothing written.
    auto refused = adopt({name, "--class", "relational", "--species", "postgresql", "-o", "json"});
    // LOG_LEVEL differs and neither --yes nor --override-local settles it. The probe count of 0
    // below shows that the refusal comes before the credential is tried.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, testing::HasSubstr("modo JSON exige --yes para itens de divergência"));
    EXPECT_FALSE(fs::exists(adopted()));
    EXPECT_EQ(probes(name), 0);

    // --override-local settles the drift in favour of the container: its values become overrides
    // in the record, so nothing has to be recreated and the report has no recreation plan.
    auto done = adopt({name, "--class", "relational", "--species", "postgresql", "-o", "json", "--override-local"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const json doc = json::parse(done.out);
    EXPECT_EQ(doc["adopted"], true);
    EXPECT_EQ(doc["dry_run"], false);
    EXPECT_EQ(doc["template_freshness"], "unverified-offline");
    EXPECT_EQ(doc["image"], "kl-test/busybox:1");
    EXPECT_EQ(doc["secret_keys"], json::parse(R"(["POSTGRES_PASSWORD"])"));
    // In JSON a withheld value is null, not "***" as in the human report, so this entry alone
    // cannot tell a hidden value from one that is absent; the code says which it is.
    EXPECT_EQ(doc["drift"]["env"][0], json::parse(R"({"anchor":"LOG_LEVEL","code":"value_differs","local":null,"template":null})"));
    EXPECT_EQ(doc["needs_recreate"], false);
    EXPECT_FALSE(doc.contains("recreation_plan"));
    EXPECT_EQ(done.out.find("right-pw"), std::string::npos);
    // The right password, then a random one that must be refused.
    EXPECT_EQ(probes(name), 2);

    // The directory is open to its owner only and the files in it likewise, since the record keeps
    // ordinary variable values in plain text.
    EXPECT_EQ(kl::test::file_mode(adopted()), 0700u);
    const fs::path record_path = adopted() / (name + ".json");
    EXPECT_EQ(kl::test::file_mode(record_path), 0600u);
    std::ifstream in(record_path);
    const json record = json::parse(in);
    EXPECT_EQ(record["uid"], name);
    EXPECT_EQ(record["class"], "relational");
    EXPECT_EQ(record["version"], "1");
    EXPECT_EQ(record["network"], std::min(net_a, net_b));
    EXPECT_THAT(record["adopted_at"].get<std::string>(), testing::EndsWith("+00:00"));
    const json& o = record["overrides"];
    // Only the bind mount is listed: the data volume's target is already in the template. The
    // entry holds target and source, not the ":ro" of the mount.
    EXPECT_EQ(o["volumes"], json::parse(R"([{"target":"/etc/pg","source":")" + bind.string() + R"("}])"));
    // An ordinary variable is recorded with its value. The password is recorded under the
    // template's secret name with null, and its value goes to the secret file checked next.
    EXPECT_THAT(o["env"].dump(), testing::HasSubstr(R"({"key":"LOG_LEVEL","value":"debug"})"));
    EXPECT_THAT(o["env"].dump(), testing::HasSubstr(R"({"key":"admin_pw","value":null})"));
    EXPECT_EQ(kl::test::file_mode(secret(name, "admin_pw")), 0600u);
    std::ifstream pw(secret(name, "admin_pw"));
    // The comparison covers the whole file, so a line break added after the password would fail
    // it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pw), {}), "right-pw");

    // --yes settles drift but does not replace an existing record: the same uid ends with status
    // 11, and in JSON mode the error is on stdout.
    auto again = adopt({name, "--class", "relational", "--species", "postgresql", "--yes", "-o", "json"});
    EXPECT_EQ(again.exit_code, 11);
    EXPECT_EQ(json::parse(again.out)["error"],
              json::parse(R"({"exit_code":11,"message":"uid ')" + name + R"(' já foi adotado"})"));
}

TEST_F(AdoptEngine, RefusalsBeforeAndAroundDocker) {
    template_for("redis", "");
    // A docker that notes every call, then hands it to the real one.
    const fs::path calls = root_.path() / "docker-calls";
    const fs::path wrapper = root_.path() / "docker-wrapper";
    // The call is noted before docker takes over through exec, so a call that fails is noted too.
    // `>>` creates the file at the first call; as long as it does not exist, docker has not been
    // run through this wrapper.
    kl::test::write_text(wrapper, "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexec docker \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::map<std::string, std::string> noted = {{"KESTROLANE_DOCKER_BIN", wrapper.string()}};

    // The container name does not matter in these two runs: a bad uid is refused before docker is
    // asked anything, which the missing call file proves.
    auto bad_uid = adopt({"anything", "--class", "cache", "--species", "redis", "--uid", "../x", "-o", "json"}, noted);
    EXPECT_EQ(bad_uid.exit_code, 1);
    EXPECT_EQ(json::parse(bad_uid.out)["error"]["message"], "uid inválido: uid não pode começar com '.': \"../x\"");
    EXPECT_FALSE(fs::exists(calls));
    auto spaced = adopt({"anything", "--class", "cache", "--species", "redis", "--uid", "a b"}, noted);
    EXPECT_EQ(spaced.exit_code, 1);
    EXPECT_EQ(spaced.err, "Error: uid inválido: uid contém caractere inválido: \"a b\"\n");
    EXPECT_FALSE(fs::exists(calls));

    const std::string missing = kl::test::unique_name("adopt-missing");
    auto unknown = adopt({missing, "--class", "cache", "--species", "redis", "-o", "json"}, noted);
    EXPECT_EQ(unknown.exit_code, 10);
    // The whole output is compared, so the order of keys and the indentation are part of what is
    // checked.
    EXPECT_EQ(unknown.out, "{\n  \"adopted\": false,\n  \"error\": {\n    \"exit_code\": 10,\n    \"message\": \"container '" +
                               missing + "' não encontrado\"\n  },\n  \"success\": false\n}\n");
    // The refused uids left no call file, so its content comes from the run above alone. Any
    // second docker command would add a line and fail the comparison.
    std::ifstream in(calls);
    // No container has that name exactly: nothing else is looked at.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "inspect --type container --format {{.Id}}\t{{.Name}} -- " + missing + "\n");

    // An image is not a container, whatever Docker's inspect would answer
    // for its name: nothing is adopted and the uid stays free.
    for (const std::vector<std::string>& format : {std::vector<std::string>{"-o", "json"}, std::vector<std::string>{}}) {
        // The image exists in the engine under this name but no container does. The explicit --uid
        // fixes the record's file name, which the loop checks after both output formats.
        std::vector<std::string> args = {kl::test::test_image(), "--class", "cache", "--species", "redis",
                                         "--uid", "adopt-image", "--yes"};
        args.insert(args.end(), format.begin(), format.end());
        auto image = adopt(args);
        EXPECT_EQ(image.exit_code, 10) << image.out << image.err;
        const std::string message = "container '" + kl::test::test_image() + "' não encontrado";
        if (format.empty()) {
            EXPECT_EQ(image.err, "Error: " + message + "\n");
            EXPECT_THAT(image.out, testing::Not(testing::HasSubstr("Adotado com sucesso")));
        } else {
            EXPECT_EQ(json::parse(image.out)["error"], (json{{"exit_code", 10}, {"message", message}}));
        }
        EXPECT_FALSE(fs::exists(adopted() / "adopt-image.json"));
    }

    // The path names no file, so the program cannot be started at all. Only the beginning of the
    // message is compared; what follows is the cause.
    auto no_docker = adopt({missing, "--class", "cache", "--species", "redis"},
                           {{"KESTROLANE_DOCKER_BIN", (root_.path() / "no-such-docker").string()}});
    EXPECT_EQ(no_docker.exit_code, 12);
    EXPECT_THAT(no_docker.err, testing::StartsWith("Error: docker inacessível: falha ao invocar docker: "));

    // A docker that ran and refused (its daemon is down) is quoted: never
    // told as a program that could not be started.
    const std::string dead = "unix://" + (root_.path() / "no-daemon.sock").string();
    // Docker's own client is run first against the same dead socket to learn the wording of its
    // refusal, so the test does not depend on how the installed client phrases it in full.
    kl::ProcessSpec probe;
    probe.argv = {"docker", "inspect", missing};
    probe.env = {{"DOCKER_HOST", dead}};
    const std::string docker_says = kl::trimmed_output(kl::run_process(probe).err);
    // Guards the check further down: with an empty docker_says the expected prefix would be met by
    // any message about an unreachable docker.
    ASSERT_THAT(docker_says, testing::StartsWith("Cannot connect to the Docker daemon"));
    // Naming "docker" as the program selects the command line instead of the Engine API, so the
    // text of the client is what gets quoted.
    auto daemon_down = adopt({missing, "--class", "cache", "--species", "redis"},
                             {{"KESTROLANE_DOCKER_BIN", "docker"}, {"DOCKER_HOST", dead}});
    EXPECT_EQ(daemon_down.exit_code, 12);
    EXPECT_THAT(daemon_down.err, testing::StartsWith("Error: docker inacessível: " + docker_says)) << daemon_down.err;
    EXPECT_THAT(daemon_down.err, testing::Not(testing::HasSubstr("falha ao invocar")));
}

// The defaults that hide unchanged variables come from the container's
// image, never from a container that happens to be named like the image.
TEST_F(AdoptEngine, ImageDefaultsComeFromTheImageNotAContainerOfItsName) {
    template_for("cache", "");
    // An image name a container can carry too (no tag, no slash).
    const std::string image = kl::test::unique_name("kl-adopt-img");
    // The image declares a default of its own.
    const std::string base = litter_.container("adopt-img-base");
    // The container is created but never started; that is enough for `docker commit`, which builds
    // the new image from it.
    ASSERT_TRUE(kl::test::docker_cmd({"create", "--name", base, kl::test::test_image(), "true"}).success());
    ASSERT_TRUE(kl::test::docker_cmd({"commit", "--change", "ENV IMG_DEFAULT=from-image", base, image}).success());
    const std::string user = litter_.container("adopt-img-user");
    // The containers go before the image they run, whatever the outcome.
    struct Cleanup {
        std::vector<std::string> containers;
        std::string image;
        // Runs at scope exit, also when an assertion has ended the test early. Docker refuses to
        // remove an image that a container still uses, hence `rm` before `rmi`. In this list
        // `image` is the name of the namesake container as well.
        ~Cleanup() {
            std::vector<std::string> rm = {"rm", "-f"};
            rm.insert(rm.end(), containers.begin(), containers.end());
            kl::test::docker_cmd(rm);
            kl::test::docker_cmd({"rmi", image});
        }
    } cleanup{{image, user}, image};
    const std::vector<std::string> idle = {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"};
    // The trap of this test: a container named exactly like the image, with the same APP_TOKEN as
    // the one to be adopted. Were the defaults read from it, APP_TOKEN would look unchanged and be
    // hidden from env_keys.
    std::vector<std::string> namesake = {"run", "-d", "--name", image, "-e", "APP_TOKEN=same-token-value", image};
    namesake.insert(namesake.end(), idle.begin(), idle.end());
    EXPECT_TRUE(kl::test::docker_cmd(namesake).success());
    // The container to be adopted. Its APP_TOKEN is not declared by the image, so it has to be
    // reported; IMG_DEFAULT is inherited from the image unchanged, so it must not be.
    std::vector<std::string> run = {"run", "-d", "--name", user, "-e", "APP_TOKEN=same-token-value", image};
    run.insert(run.end(), idle.begin(), idle.end());
    EXPECT_TRUE(kl::test::docker_cmd(run).success());

    auto dry = adopt({user, "--class", "cache", "--species", "cache", "--dry-run", "-o", "json"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    const auto keys = json::parse(dry.out)["env_keys"];
    EXPECT_NE(std::find(keys.begin(), keys.end(), "APP_TOKEN"), keys.end()) << keys.dump();
    // The image's own default, unchanged, is still hidden as one.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "IMG_DEFAULT"), keys.end()) << keys.dump();
}

// Each row of the table gets a fresh container and one adopt run. Success has to leave both a
// secret and a record, failure neither of them. Two cases that do not fit the table follow it: a
// species adopted without a check, and an input that fails on reading.
TEST_F(AdoptEngine, CredentialProbes) {
    struct Case {
        const char* what;
        std::string species;
        std::vector<std::string> env;
        std::vector<Client> clients;
        int status;
        std::string message;  // the error, or the secret's name on success
        // When set, the bytes are given on stdin and --admin-password-stdin is added to the
        // arguments. An empty line is therefore a set value, different from no value.
        std::optional<std::string> stdin_bytes = std::nullopt;
        bool without_shell = false;  // /bin/sh removed from the container
        // Extra environment for the adopt run, not for the container; it switches a row to the
        // docker command line.
        std::map<std::string, std::string> backend = {};
    };
    // "%s" in a message stands for the container's name, known only once the container is made.
    // The password given on stdin is stored as REDIS_PASSWORD although the container has no such
    // variable. The overlong input is 2 << 20 = 2097152 bytes, twice the bound of 1048576.
    const std::vector<Case> cases = {
        {"postgres refuses", "postgresql", {"POSTGRES_PASSWORD=wrong"}, {{"psql", client_script("PGPASSWORD")}}, 13,
         "Error: credencial admin rejeitada pelo container\n"},
        {"the client is not in the image", "postgresql", {"POSTGRES_PASSWORD=right-pw"}, {}, 13,
         "Error: falha ao verificar credencial admin: docker exec falhou antes de rodar a verificação em '%s' "
         "(species 'postgresql'): "},
        // docker says so on its stdout, exit status 126.
        {"the image has no shell", "postgresql", {"POSTGRES_PASSWORD=right-pw"}, {{"psql", client_script("PGPASSWORD")}},
         13,
         "Error: falha ao verificar credencial admin: docker exec falhou antes de rodar a verificação em '%s' "
         "(species 'postgresql'): OCI runtime exec failed",
         std::nullopt, true},
        {"the image has no shell, on the command line", "postgresql", {"POSTGRES_PASSWORD=right-pw"},
         {{"psql", client_script("PGPASSWORD")}}, 13,
         "Error: falha ao verificar credencial admin: docker exec falhou antes de rodar a verificação em '%s' "
         "(species 'postgresql'): OCI runtime exec failed",
         std::nullopt, true, {{"KESTROLANE_DOCKER_BIN", "docker"}}},
        {"a client that lets any password in", "postgresql", {"POSTGRES_PASSWORD=right-pw"},
         {{"psql", "#!/bin/sh\nexit 0\n"}}, 13, "Error: falha ao verificar credencial admin: '%s' aceitou também"},
        {"mariadb with only the mysql variable", "mariadb", {"MYSQL_ROOT_PASSWORD=right-pw"},
         {{"mariadb", client_script("MYSQL_PWD")}}, 0, "MYSQL_ROOT_PASSWORD"},
        {"mysql", "mysql", {"MYSQL_ROOT_PASSWORD=right-pw"}, {{"mysql", client_script("MYSQL_PWD")}}, 0,
         "MYSQL_ROOT_PASSWORD"},
        {"mongodb", "mongodb", {"MONGO_INITDB_ROOT_PASSWORD=right-pw"}, {{"mongosh", client_script("MONGO_PWD")}}, 0,
         "MONGO_INITDB_ROOT_PASSWORD"},
        {"redis", "redis", {"REDIS_PASSWORD=right-pw"}, {{"redis-cli", client_script("REDISCLI_AUTH", "PONG")}}, 0,
         "REDIS_PASSWORD"},
        {"the password from stdin, line breaks dropped", "redis", {},
         {{"redis-cli", client_script("REDISCLI_AUTH", "PONG")}}, 0, "REDIS_PASSWORD", "right-pw\r\n"},
        // A line is text: bytes that are not UTF-8 fail the read, and no
        // probe runs.
        {"a stdin line that is not UTF-8", "redis", {}, {{"redis-cli", client_script("REDISCLI_AUTH", "PONG")}}, 13,
         "Error: credencial admin indisponível: falha ao ler a senha admin do stdin: stream did not contain valid "
         "UTF-8\n",
         std::string("right-pw\xff\n")},
        // A stream without a line break is refused at the bound, not held
        // whole; no probe runs.
        {"a stdin line past 1 MiB", "redis", {}, {{"redis-cli", client_script("REDISCLI_AUTH", "PONG")}}, 13,
         "Error: credencial admin indisponível: falha ao ler a senha admin do stdin: input line longer than "
         "1048576 bytes\n",
         std::string(std::size_t{2} << 20, 'p')},
        {"an empty stdin line", "redis", {}, {}, 13,
         "Error: credencial admin indisponível: senha lida do stdin está vazia\n", "\n"},
        {"no password anywhere", "postgresql", {}, {}, 13,
         "Error: credencial admin indisponível: nenhuma env dentre [POSTGRES_PASSWORD] presente no container; use "
         "--admin-password-stdin para fornecer a senha\n"},
        {"a species without a check", "etcd", {}, {}, 13,
         "Error: species 'etcd' não tem verificação de credencial admin conhecida; use --allow-unverified-credential "
         "para prosseguir mesmo assim\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        template_for(c.species, "");
        std::vector<std::string> extra;
        for (const auto& e : c.env) extra.insert(extra.end(), {"-e", e});
        const std::string name = container("adopt-probe", extra, c.clients);
        // The shell is removed only after the container has started, because the container's own
        // command needs it. `rm` is run directly by docker exec, not through a shell.
        if (c.without_shell) {
            auto rm = kl::test::docker_cmd({"exec", name, "rm", "/bin/sh"});
            ASSERT_TRUE(rm.success()) << rm.err;
        }
        std::vector<std::string> args = {name, "--class", "db", "--species", c.species, "--yes"};
        if (c.stdin_bytes) args.push_back("--admin-password-stdin");
        auto r = adopt(args, c.backend, c.stdin_bytes);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (c.status == 0) {
            std::ifstream pw(secret(name, c.message));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pw), {}), "right-pw");
            EXPECT_TRUE(fs::exists(adopted() / (name + ".json")));
        } else {
            std::string expected = c.message;
            // Only the first "%s" is replaced, so a message may hold one at most.
            if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, name);
            // A substring is enough, since several messages are followed by text from docker or
            // the client.
            EXPECT_THAT(r.err, testing::HasSubstr(expected));
            EXPECT_FALSE(fs::exists(adopted() / (name + ".json")));
            EXPECT_FALSE(fs::exists(root_.path() / "secrets" / name));
        }
    }
    // Allowed without a check: no probe, no secret, a record.
    template_for("etcd", "");
    // The container does have a variable that looks like a root password. With no check known for
    // etcd it is not stored as a secret; the report carries a warning instead.
    const std::string name = container("adopt-etcd", {"-e", "ETCD_ROOT_PASSWORD=x"});
    auto r = adopt({name, "--class", "kv", "--species", "etcd", "--yes", "--allow-unverified-credential", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(json::parse(r.out)["warnings"].dump(), testing::HasSubstr("admin_credential_unverified"));
    EXPECT_FALSE(fs::exists(root_.path() / "secrets" / name));
    EXPECT_TRUE(fs::exists(adopted() / (name + ".json")));

    // A stdin that cannot be read (a directory) is no empty line: the read's
    // own error, and nothing is adopted.
    template_for("redis", "");
    const std::string unreadable = container("adopt-probe", {});
    kl::ProcessSpec spec;
    // adopt() can only pass bytes, so a shell sets up the input here. The program becomes $0 and
    // its arguments "$@". Opening "/" for reading succeeds and only the read fails, which is the
    // case wanted: an error that must not pass for an empty password.
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < /", kl::test::kestrolane_binary(), "adopt", unreadable,
                 "--class", "db", "--species", "redis", "--yes", "--admin-password-stdin", "--offline"};
    spec.env = env();
    // This run does not go through run_kestrolane, so colour is switched off here to keep the
    // error text free of control codes for the comparison.
    spec.env["NO_COLOR"] = "1";
    spec.timeout = std::chrono::seconds(120);
    auto dir = kl::run_process(spec);
    EXPECT_EQ(dir.exit_code, 13) << dir.err;
    EXPECT_THAT(dir.err, testing::HasSubstr("Error: credencial admin indisponível: falha ao ler a senha admin do "
                                            "stdin: Is a directory (os error 21)\n"));
    EXPECT_FALSE(fs::exists(adopted() / (unreadable + ".json")));
    EXPECT_FALSE(fs::exists(root_.path() / "secrets" / unreadable));
}

TEST_F(AdoptEngine, AcceptedTemplateDefaultsPrintTheirScript) {
    // The container has no TZ, so the template's value is a default that can be taken over. A
    // container's environment is fixed when it is created, so accepting the default means
    // recreating the container.
    template_for("redis", "runtime:\n  env: {TZ: UTC}\n");
    const std::string name = container("adopt-plan", {"-e", "REDIS_PASSWORD=right-pw"},
                                       {{"redis-cli", client_script("REDISCLI_AUTH", "PONG")}});
    auto r = adopt({name, "--class", "cache", "--species", "redis", "--accept-template-defaults", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["needs_recreate"], true);
    const std::string script = doc["recreation_plan"];
    EXPECT_THAT(script, testing::HasSubstr("# env / template_default_available: variável 'TZ'"));
    // The plan is a script that removes the container by name. It is printed for a person to run,
    // so the password must not appear in it, as the next check ensures.
    EXPECT_THAT(script, testing::HasSubstr("docker rm -f '" + name + "'\n"));
    EXPECT_EQ(script.find("right-pw"), std::string::npos);
    std::ifstream in(adopted() / (name + ".json"));
    // The accepted default is no override; the container's password is one,
    // without its value.
    EXPECT_EQ(json::parse(in)["overrides"]["env"], json::parse(R"([{"key":"REDIS_PASSWORD","value":null}])"));
}

}  // namespace

namespace {

// An existing record that cannot be read or parsed ends the adoption with
// status 1, the cause in the system's or the parser's own words: the file's
// path is not repeated, and nothing of the container is touched.
TEST_F(AdoptEngine, AnExistingRecordThatCannotBeReadIsQuotedAsItFailed) {
    template_for("cache", "");
    const std::string name = container("adopt-rec", {});
    const struct Case {
        const char* what;
        // Puts something unusable at the path where the record for this uid would be: a file with
        // a byte that UTF-8 never contains, JSON cut off after its first brace, or a directory.
        std::function<void(const fs::path&)> plant;
        std::string cause;
    } cases[] = {
        {"not UTF-8", [](const fs::path& p) { kl::test::write_text(p, "{\"uid\": \"\xff\"}"); },
         "stream did not contain valid UTF-8"},
        {"not a record", [](const fs::path& p) { kl::test::write_text(p, "{"); },
         "EOF while parsing an object at line 1 column 1"},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
    };
    // Every case runs against both ways of reaching Docker. The record is read by the program
    // itself, so the message has to be the same for both.
    for (const bool engine_api : {true, false}) {
        std::map<std::string, std::string> backend;
        if (!engine_api) backend["KESTROLANE_DOCKER_BIN"] = "docker";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API, " : "command line, ") + c.what);
            // The last case leaves a directory at the record's path, where the next round has to
            // write a file, so the whole tree is cleared first.
            fs::remove_all(adopted());
            fs::create_directories(adopted());
            c.plant(adopted() / (name + ".json"));
            const std::string message = "falha ao ler registro de adoção existente: " + c.cause;
            auto human = adopt({name, "--class", "cache", "--species", "cache", "--dry-run"}, backend);
            EXPECT_EQ(human.exit_code, 1);
            // The whole of stderr is compared, not a part, so a path added to the message would be
            // noticed.
            EXPECT_EQ(human.err, "Error: " + message + "\n");
            auto machine = adopt({name, "--class", "cache", "--species", "cache", "--dry-run", "-o", "json"}, backend);
            EXPECT_EQ(machine.exit_code, 1);
            EXPECT_EQ(json::parse(machine.out)["error"], (json{{"exit_code", 1}, {"message", message}}));
        }
    }
}

}  // namespace
